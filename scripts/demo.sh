#!/usr/bin/env bash
# The main job: builds Tarnwick if needed and shows the real thing. The
# tarnwick command activates tarnwick-server on the session bus, registers
# lists on a freshly created sample database, prints the events as they come
# (with their times, on stderr) and the lists as tables.
#
# Without a session bus (DBUS_SESSION_BUS_ADDRESS unset) it starts a private
# one for this run and registers the server in a temporary XDG_DATA_HOME,
# which that bus reads; both are gone afterwards. With a session bus it
# registers the server for the current user (tarnwick-server --regserver;
# undo with --unregserver). Installs what it needs first (only that: no
# database servers, no test tools); safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

scripts/install-deps.sh
# Configure once, then build incrementally, so the demo never runs stale
# binaries. A first configuration here leaves out what needs the test
# packages (scripts/test.sh turns it on again in the same folder).
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarnwick-server tarnwick tarnwick-demo >/dev/null
server="$(cd "$build/server" && pwd)/tarnwick-server"
tarnwick="$(cd "$build/tools" && pwd)/tarnwick"

workdir=$(mktemp -d)
bus_pid=
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$workdir"
}
trap cleanup EXIT

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export XDG_DATA_HOME="$workdir/share"
  "$server" --regserver
  # The session configuration reads $XDG_DATA_HOME/dbus-1/services.
  { read -r address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS="$address"
  echo "started a private session bus (pid $bus_pid)"
else
  "$server" --regserver
  echo "registered tarnwick-server for this user (undo: $server --unregserver)"
fi

"$build/tools/tarnwick-demo" --create-sample "$workdir/sample.db"
cd "$workdir"
echo "+ tarnwick get --events -c 'Provider=SQLite;Data Source=sample.db' Articles:Name,ID:'Active=1' Countries:Name,Code Units:Label,Code"
"$tarnwick" get --events -c 'Provider=SQLite;Data Source=sample.db' \
  Articles:Name,ID:'Active=1' Countries:Name,Code Units:Label,Code
