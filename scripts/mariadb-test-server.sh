#!/usr/bin/env bash
# A throwaway MariaDB server for tests.
#
#   mariadb-test-server.sh start DIR   creates a server in DIR/data and starts it
#   mariadb-test-server.sh stop DIR    stops it and removes what start created
#
# The server listens only on the Unix socket DIR/mysql.sock (no TCP). The
# administrator is the system user that ran start (mariadb-install-db makes
# an account of that name, with unix socket authentication) and sets up the
# test data; the test user may only read and must log in with a password,
# random per server. The server runs in the time zone +05:45
# so that a client that forgets to ask for UTC sees shifted timestamps.
#
# start writes DIR/env.sh (mode 600) to be sourced:
#   TARNWICK_MARIADB_SOCKET TARNWICK_MARIADB_DATABASE TARNWICK_MARIADB_ADMIN
#   TARNWICK_MARIADB_USER TARNWICK_MARIADB_PASSWORD
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$2
user=tarnwick_test
database=tarnwick_test
admin=$(id -un)

for tool in mariadbd mariadb-install-db mariadb; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "mariadb-test-server: $tool not found (install mariadb-server)" >&2; exit 1; }
done
server=$(command -v mariadbd || echo /usr/sbin/mariadbd)

stop_server() {
  if [ -f "$dir/mariadbd.pid" ]; then
    local pid
    pid=$(cat "$dir/mariadbd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$dir/data" "$dir/tmp" "$dir/log" "$dir/env.sh" "$dir/mariadbd.pid" "$dir/mysql.sock"
  rmdir -- "$dir" 2>/dev/null || true
}

case "$action" in
  start)
    [ -d "$dir" ] && stop_server
    mkdir -p -- "$dir"
    dir=$(cd -- "$dir" && pwd)
    if [ ${#dir} -gt 90 ]; then
      echo "mariadb-test-server: $dir is too long for a Unix socket path" >&2
      exit 1
    fi
    mkdir -p "$dir/tmp"
    owner=()
    if [ "$(id -u)" -eq 0 ]; then owner=(--user=root); fi
    mariadb-install-db --no-defaults "${owner[@]}" --datadir="$dir/data" --auth-root-authentication-method=socket \
      --skip-test-db >"$dir/log" 2>&1 || { cat "$dir/log" >&2; exit 1; }
    "$server" --no-defaults "${owner[@]}" --datadir="$dir/data" --socket="$dir/mysql.sock" --skip-networking \
      --pid-file="$dir/mariadbd.pid" --tmpdir="$dir/tmp" --default-time-zone=+05:45 \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_bin --skip-log-bin \
      --innodb-buffer-pool-size=32M >>"$dir/log" 2>&1 &
    for _ in $(seq 1 300); do
      [ -S "$dir/mysql.sock" ] && mariadb --no-defaults --socket="$dir/mysql.sock" -u"$admin" -e 'SELECT 1' >/dev/null 2>&1 && break
      sleep 0.1
    done
    [ -S "$dir/mysql.sock" ] || { echo "mariadb-test-server: the server did not start" >&2; cat "$dir/log" >&2; exit 1; }
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    mariadb --no-defaults --socket="$dir/mysql.sock" -u"$admin" <<SQL
CREATE DATABASE $database CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT SELECT ON $database.* TO '$user'@'localhost';
SQL
    umask 077
    cat >"$dir/env.sh" <<ENV
export TARNWICK_MARIADB_SOCKET='$dir/mysql.sock'
export TARNWICK_MARIADB_DATABASE='$database'
export TARNWICK_MARIADB_ADMIN='$admin'
export TARNWICK_MARIADB_USER='$user'
export TARNWICK_MARIADB_PASSWORD='$password'
ENV
    echo "$dir/env.sh"
    ;;
  stop)
    stop_server
    ;;
  *) usage ;;
esac
