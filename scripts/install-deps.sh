#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tarnwick
# need. Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libpq-dev postgresql unixodbc unixodbc-dev libsqliteodbc odbc-postgresql
  libsystemd-dev dbus dbus-daemon python3-dbus
  python3-jeepney python3-pytest libexpat1-dev
  redis-server libhiredis-dev gnuplot-nox
  pybind11-dev python3-pybind11 python3-dev python3-venv python3-pip python3-setuptools mypy
  python3-redis python3-psycopg2
  python3-gi gir1.2-glib-2.0 gir1.2-gtk-4.0 python3-tk xvfb xauth imagemagick
  # C++ toolkit libraries and example windows, tested under Xvfb with screenshots
  qt6-base-dev libglib2.0-dev libgtk-4-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
