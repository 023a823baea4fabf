#!/usr/bin/env bash
# Installs the Debian packages Tarnwick needs. Idempotent: packages already
# present are left as they are.
#   scripts/install-deps.sh         what the main job needs (scripts/demo.sh):
#                                   the compiler, CMake and the libraries the
#                                   server and the tarnwick command link
#   scripts/install-deps.sh --all   that and everything the tests need
#                                   (scripts/test.sh): database servers,
#                                   clang, Python, GUI toolkits, packaging
# Debian starts the PostgreSQL, MariaDB and Redis services when it installs
# them, so only --all installs them (the tests run throwaway servers of their
# own: scripts/pg-test-cluster.sh, scripts/mariadb-test-server.sh).
set -euo pipefail

main=(
  build-essential cmake pkg-config
  libsqlite3-dev libsystemd-dev libexpat1-dev
  libpq-dev unixodbc-dev
  dbus dbus-daemon
)
tests=(
  git sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  postgresql unixodbc libsqliteodbc odbc-postgresql mariadb-server odbc-mariadb
  iso-codes tzdata wamerican locales python3-mysqldb
  python3-dbus python3-jeepney python3-pytest
  redis-server libhiredis-dev gnuplot-nox
  pybind11-dev python3-pybind11 python3-dev python3-venv python3-pip python3-setuptools mypy
  python3-redis python3-psycopg2
  qt6-base-dev libgtk-4-dev libglib2.0-dev python3-gi gir1.2-glib-2.0 gir1.2-gtk-4.0 python3-tk
  xvfb xauth x11-apps imagemagick xdotool
  debhelper dh-python devscripts lintian fakeroot bash-completion man-db ccache
)

packages=("${main[@]}")
case "${1:-}" in
  "") ;;
  --all) packages+=("${tests[@]}") ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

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
