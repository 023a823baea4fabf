#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benchmarks.
#
#   pg-test-cluster.sh start DIR   creates a cluster in DIR/data and starts it
#   pg-test-cluster.sh stop DIR    stops it and removes what start created
#
# The server listens only on a Unix socket in DIR (no TCP). Two roles exist:
# an administrator that may connect without a password (trust, over the
# socket only) for setting up test data, and a test role that must log in
# with a password (SCRAM), so that a wrong password fails as it would in a
# real installation. The password is random per cluster.
#
# start writes DIR/env.sh (mode 600) to be sourced:
#   TARNWICK_PG_SOCKET_DIR TARNWICK_PG_PORT TARNWICK_PG_DATABASE
#   TARNWICK_PG_ADMIN TARNWICK_PG_USER TARNWICK_PG_PASSWORD
#
# initdb refuses to run as root; as root the server runs as the "postgres"
# system user and DIR is handed to it.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$2
port=${TARNWICK_PG_PORT:-5432}
admin=tarnwick_admin
user=tarnwick_test
database=tarnwick_test

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "pg-test-cluster: no PostgreSQL server found under /usr/lib/postgresql (install postgresql)" >&2
  exit 1
fi

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  as_owner=(runuser -u postgres --)
fi
run() { "${as_owner[@]}" "$@"; }

stop_cluster() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    run "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf -- "$dir/data" "$dir/log" "$dir/env.sh" "$dir/pwfile"
  rmdir -- "$dir" 2>/dev/null || true
}

case "$action" in
  start)
    # A cluster left behind by an interrupted run is replaced.
    [ -d "$dir" ] && stop_cluster
    mkdir -p -- "$dir"
    dir=$(cd -- "$dir" && pwd)
    if [ ${#dir} -gt 90 ]; then
      echo "pg-test-cluster: $dir is too long for a Unix socket path" >&2
      exit 1
    fi
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
    chmod 700 "$dir"

    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    run "$bindir/initdb" -D "$dir/data" -U "$admin" --auth-local=trust --auth-host=reject \
      -E UTF8 --locale=C --no-sync >/dev/null
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
unix_socket_permissions = 0777
port = $port
fsync = off
synchronous_commit = off
full_page_writes = off
password_encryption = 'scram-sha-256'
EOF
    # The test role needs its password; everything else is the local
    # administrator. No TCP entries: the server does not listen on TCP.
    cat >"$dir/data/pg_hba.conf" <<EOF
local all $user scram-sha-256
local all $admin trust
EOF
    if ! run "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 start >/dev/null; then
      cat "$dir/log" >&2 || true
      exit 1
    fi
    # The password goes to psql on stdin, never on a command line.
    run psql -X -q -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U "$admin" -d postgres >/dev/null <<EOF
CREATE ROLE $user LOGIN PASSWORD '$password';
CREATE DATABASE $database OWNER $user;
EOF
    umask 077
    cat >"$dir/env.sh" <<EOF
export TARNWICK_PG_SOCKET_DIR='$dir'
export TARNWICK_PG_PORT='$port'
export TARNWICK_PG_DATABASE='$database'
export TARNWICK_PG_ADMIN='$admin'
export TARNWICK_PG_USER='$user'
export TARNWICK_PG_PASSWORD='$password'
EOF
    echo "$dir/env.sh"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_cluster
    ;;
  *) usage ;;
esac
