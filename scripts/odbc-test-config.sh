#!/usr/bin/env bash
# A private ODBC configuration for tests and benchmarks.
#
#   odbc-test-config.sh DIR
#
# Writes DIR/odbcinst.ini registering Debian's SQLite 3 ODBC driver
# (libsqliteodbc) as "SQLite3", psqlODBC (odbc-postgresql) as
# "PostgreSQL Unicode" and, when odbc-mariadb is installed, MariaDB
# Connector/ODBC as "MariaDB Unicode", an empty DIR/odbc.ini, and DIR/env.sh
# to be sourced:
#   export ODBCSYSINI=DIR ODBCINI=DIR/odbc.ini
# Nothing is written to /etc or to the home directory; only processes that
# take these variables see the drivers.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1

find_driver() {
  local name=$1 path
  for path in /usr/lib/*/odbc/"$name" /usr/lib/odbc/"$name" /usr/lib64/odbc/"$name"; do
    if [ -f "$path" ]; then echo "$path"; return 0; fi
  done
  return 1
}

sqlite_driver=$(find_driver libsqlite3odbc.so) || {
  echo "odbc-test-config: libsqlite3odbc.so not found (install libsqliteodbc)" >&2; exit 1; }
pg_driver=$(find_driver psqlodbcw.so) || {
  echo "odbc-test-config: psqlodbcw.so not found (install odbc-postgresql)" >&2; exit 1; }
maria_driver=$(find_driver libmaodbc.so) || maria_driver=

mkdir -p -- "$dir"
dir=$(cd -- "$dir" && pwd)
cat >"$dir/odbcinst.ini" <<EOF
[SQLite3]
Description = SQLite 3 ODBC driver
Driver = $sqlite_driver
Threading = 2

[PostgreSQL Unicode]
Description = PostgreSQL ODBC driver (Unicode)
Driver = $pg_driver
EOF
if [ -n "$maria_driver" ]; then
  cat >>"$dir/odbcinst.ini" <<EOF

[MariaDB Unicode]
Description = MariaDB Connector/ODBC
Driver = $maria_driver
EOF
fi
: >"$dir/odbc.ini"
cat >"$dir/env.sh" <<EOF
export ODBCSYSINI='$dir'
export ODBCINI='$dir/odbc.ini'
EOF
echo "$dir/env.sh"
