#!/usr/bin/env bash
# Every example command the documents show, run as written against the
# sample database (`tarnwick sample`), on a machine without a session bus:
# the README's tour, the examples of `tarnwick --help` (the man page is made
# from it) and the `tarnwick` commands of docs/cli.md. No bus is started:
# the commands reach the server at the user's socket, started from the
# registration the tour's first command writes. A command must exit 0 (a
# status line may also say that no server runs: 3), and the lists it prints
# must be the database's.
#   documented_examples_test.sh TARNWICK TARNWICK_SERVER SOURCE_DIR
set -euo pipefail
tarnwick=$1 server=$2 src=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-examples-XXXXXX")
cleanup() {
  local status=$?
  # A server still serving (a failed command) ends with the test: this
  # test's own, found by its socket (other tests' servers run meanwhile).
  local pid=
  if [ "${XDG_RUNTIME_DIR:-}" = "$work/run" ]; then
    pid=$("$tarnwick" status -t 2 -f json 2>/dev/null | sed -n 's/.*"pid":\([0-9][0-9]*\).*/\1/p') || true
  fi
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -m 700 "$work/run"
mkdir -p "$work/tools" "$work/server" "$work/data"
# The tour's build/ paths, pointing at this build.
mkdir -p "$work/build"
ln -s "$(dirname "$tarnwick")" "$work/build/tools"
ln -s "$(dirname "$server")" "$work/build/server"
ln -s "$tarnwick" "$work/tools/tarnwick"
unset DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS TARNWICK_SERVER TARNWICK_ROUTE TARNWICK_CONNECT
export XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data HOME=$work PATH=$work/tools:$PATH
export DB='Provider=SQLite;Data Source=demo.db'
cd "$work"

# Logical lines (continuations joined) of the given text that start with
# one of the programs.
commands_of() {
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed -n -E 's/^ *//; /^(build\/(tools|server)\/tarnwick|tarnwick |TARNWICK_CONNECT=)/p'
}

run() {  # WHERE COMMAND
  local where=$1 cmd=$2 status=0
  # watch reads its keys from standard input: q ends it.
  printf 'q\n' | timeout 60 bash -c "$cmd" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  if [[ $cmd == *" status"* ]] && ((status == 3)); then status=0; fi
  ((status == 0)) || { cat "$work/out.txt" "$work/err.txt" >&2; fail "$where: '$cmd' exited with $status"; }
  # A table of Units shows every unit the database holds.
  if [[ $cmd == *Units:Label,Code* && $cmd != *" -f "* && $cmd != *" -fjson"* && $cmd != *">"* ]]; then
    for label in $(sqlite3 demo.db "SELECT replace(Label, ' ', '_') FROM Units"); do
      grep -q "${label//_/ }" "$work/out.txt" || { cat "$work/out.txt" >&2; fail "$where: '$cmd' lacks $label"; }
    done
  fi
  echo "ok  $where: $cmd"
}

# The tour: README.md's block after "A one-minute tour".
tour=$(sed -n '/^## A one-minute tour/,/^```$/p' "$src/README.md" | sed -n '/^```sh$/,/^```$/p')
mapfile -t cmds < <(commands_of <<<"$tour")
((${#cmds[@]} >= 6)) || fail "README.md: the tour has ${#cmds[@]} commands"
for cmd in "${cmds[@]}"; do run README.md "${cmd%%#*}"; done
[ -f demo.db ] || fail "the tour made no demo.db"
# The tour's CSV is the database's list, row by row.
want=$(sqlite3 -csv -header demo.db 'SELECT Label, Code FROM Units' | tr -d '"\r' | sort)
got=$(tr -d '"\r' <units.csv | sort)
[ "$want" = "$got" ] || { printf '%s\n---\n%s\n' "$want" "$got" >&2; fail "units.csv is not the Units table"; }

# `tarnwick --help`: its LISTS and EXAMPLES.
help=$("$tarnwick" --help)
examples=$(sed -n '/^EXAMPLES/,/^SEE ALSO/p' <<<"$help")
mapfile -t cmds < <(commands_of <<<"$examples" | grep -v '| *jq' | grep -v '^tarnwick sample')
((${#cmds[@]} >= 5)) || fail "tarnwick --help: ${#cmds[@]} examples"
for cmd in "${cmds[@]}"; do run "tarnwick --help" "$cmd"; done
# The lists LISTS shows, each as a list of its own (Orders is not in the
# sample).
while read -r list; do
  [[ $list == Orders:* ]] && continue
  run "tarnwick --help LISTS" "tarnwick get -q -c \"\$DB\" $list"
done < <(sed -n '/^LISTS/,/^CONNECTION/p' <<<"$help" | sed -n -E "s/^ {8}([A-Z'][^ ]*:[^ ]*).*/\1/p")

# docs/cli.md: its sh blocks.
blocks=$(sed -n '/^```sh$/,/^```$/p' "$src/docs/cli.md")
mapfile -t cmds < <(commands_of <<<"$blocks")
((${#cmds[@]} >= 1)) || fail "docs/cli.md: no commands"
for cmd in "${cmds[@]}"; do run docs/cli.md "$cmd"; done
echo "documented examples passed"
