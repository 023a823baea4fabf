#!/usr/bin/env bash
# The Debian packages as users get them: built from a copy of the source
# tree (dpkg-buildpackage), checked by lintian, installed with dpkg -i, then
# used from their installed paths alone, by a process whose environment
# names no build or source folder, running in a folder of its own:
#   - a private bus that reads only /usr/share/dbus-1/services activates
#     /usr/bin/tarnwick-server (no systemd user manager here: the bus falls
#     back from SystemdService= to Exec=);
#   - tarnwick from PATH prints a list of an SQLite file, describe reads the
#     installed type library;
#   - python3 from /tmp imports tarnwick from dist-packages, which loads the
#     system's libtarnwick-client.so.1, and fetches a list;
#   - a copy of examples/combo_box.cc builds against pkg-config and against
#     find_package(Tarnwick), and runs;
#   - without any session bus (the bus stopped, DBUS_SESSION_BUS_ADDRESS
#     unset): the README's tour, the installed tarnwick get, a Python program
#     and the C++ example, the server started by the clients at the user's
#     socket; two clients started at the same instant share one server;
#   - man finds tarnwick(1) and tarnwick-server(1); the bash completion
#     completes.
# Then every package is purged and nothing of theirs may be left. The
# packages are purged and the bus stopped on every exit, failures included.
# Needs root (or sudo) for dpkg; refuses to run when a Tarnwick package is
# installed already, rather than purge someone's installation.
#   tests/packaging/installed_system_test.sh [--keep DIR | --debs DIR]
# --keep DIR copies the built packages to DIR; --debs DIR tests the
# packages in DIR instead of building them (for work on this test).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
keep= debs_from=
case "${1:-}" in
  "") ;;
  --keep) keep=$(realpath "$2") ;;
  --debs) debs_from=$(realpath "$2") ;;
  *) echo "usage: $0 [--keep DIR | --debs DIR]" >&2; exit 2 ;;
esac
packages=(tarnwick-server tarnwick libtarnwick-client1 libtarnwick-client-dev python3-tarnwick
          libtarnwick-client-glib1 libtarnwick-client-glib-dev libtarnwick-client-qt6-1 libtarnwick-client-qt6-dev)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$1" 2>/dev/null | grep -q '^.i'; }
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "$p is installed already; purge it first (this test installs and purges the packages)" >&2
    exit 1
  fi
done

# A fixed folder, so that ccache finds the objects of an earlier run (the
# compiler's command lines hold the path); one run at a time.
work=${TMPDIR:-/tmp}/tarnwick-packaging
exec 9>"$work.lock"
flock -n 9 || { echo "another run holds $work.lock" >&2; exit 1; }
rm -rf "$work"
mkdir -m 755 "$work"
bus_pid=
cleanup() {
  local status=$?
  [ -n "$bus_pid" ] || bus_pid=$(cat "$work/run/bus.pid" 2>/dev/null || true)
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  # All in one call: dpkg refuses to remove a library while a package
  # that depends on it stays.
  local present=()
  for p in "${packages[@]}"; do dpkg-query -W "$p" >/dev/null 2>&1 && present+=("$p"); done
  if ((${#present[@]})); then "${as_root[@]}" dpkg --purge "${present[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work" "$work.lock"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# --- Build, from a copy holding exactly the tracked and new files, so that
# no build folder of the tree leaks in and the .deb files land in $work.
build_packages() {
  step "dpkg-buildpackage"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$work/src/tarnwick"
  else
    tar -C "$src" --exclude='./build*' -cf - . | tar -xf - -C "$work/src/tarnwick"
  fi
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  SECONDS=0
  if ! (cd "$work/src/tarnwick" &&
        DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage"
  fi
  echo "built in ${SECONDS}s"
}

mkdir -p "$work/src/tarnwick"
if [ -n "$debs_from" ]; then
  step "packages from $debs_from"
  cp "$debs_from"/*.deb "$debs_from"/*.changes "$debs_from"/*.buildinfo "$work/src/"
else
  build_packages
  if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work/src"/*.deb "$work/src"/*.changes "$work/src"/*.buildinfo "$keep/"; fi
fi
debs=()
for p in "${packages[@]}"; do
  deb=$(find "$work/src" -maxdepth 1 -name "${p}_*.deb")
  [ -n "$deb" ] || fail "no package $p was built"
  debs+=("$deb")
done

step "lintian"
changes=$(find "$work/src" -maxdepth 1 -name '*.changes')
lintian --fail-on error --display-info "$changes" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
cat "$work/lintian.log"  # warnings and notes stay (docs/packaging.md)

step "dpkg -i"
if ! "${as_root[@]}" dpkg -i "${debs[@]}" >"$work/install.log" 2>&1; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "installing the packages"; }
fi
for p in "${packages[@]}"; do installed "$p" || fail "$p is not installed"; done
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files.txt"

# --- What a consumer would have: a sample database and a copy of the
# example, in folders of the test's own.
mkdir -p "$work/home" "$work/run" "$work/example/standalone"
cp "$src/examples/combo_box.cc" "$src/examples/gtk_minimal.cc" "$src/examples/qt_minimal.cc" "$work/example/"
cp "$src/examples/standalone/CMakeLists.txt" "$work/example/standalone/"
cp "$src/scripts/private-bus.sh" "$work/"  # a test tool, not part of the packages
cp "$src/README.md" "$work/"               # its tour runs without a bus
chmod -R a+rwX "$work/home" "$work/run" "$work/example"

# --- The checks, in a clean environment: nothing of the source tree or a
# build folder on any path.
cat >"$work/checks.sh" <<'CHECKS'
set -euo pipefail
work=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }
cd "$work/run"
if env | grep -F -e "$src" -e build; then fail "the environment names the source tree or a build folder"; fi

step "installed commands"
for cmd in tarnwick tarnwick-server; do
  [ "$(command -v "$cmd")" = "/usr/bin/$cmd" ] || fail "$cmd is $(command -v "$cmd"), not /usr/bin/$cmd"
done
# (Output captured first: with pipefail, a writer that gets SIGPIPE after
# grep -q has quit would fail a pipe.)
text=$(tarnwick --help) && grep -q '^SYNOPSIS' <<<"$text" || fail "tarnwick --help"
text=$(tarnwick-server --help) && grep -q -- '--regserver' <<<"$text" || fail "tarnwick-server --help"
text=$(tarnwick-server --version) && grep -q '^Tarnwick ' <<<"$text" || fail "tarnwick-server --version"

step "activation file and systemd user unit"
service=/usr/share/dbus-1/services/Tarnwick.ADComboDB.service
grep -qx 'Name=Tarnwick.ADComboDB' "$service" || fail "$service: Name"
grep -qx 'Exec=/usr/bin/tarnwick-server' "$service" || fail "$service: Exec"
grep -qx 'SystemdService=tarnwick-server.service' "$service" || fail "$service: SystemdService"
unit=/usr/lib/systemd/user/tarnwick-server.service
grep -qx 'Type=dbus' "$unit" || fail "$unit: Type"
grep -qx 'BusName=Tarnwick.ADComboDB' "$unit" || fail "$unit: BusName"
grep -qx 'ExecStart=/usr/bin/tarnwick-server' "$unit" || fail "$unit: ExecStart"
ls /usr/share/dbus-1/interfaces/Tarnwick.*.xml >/dev/null || fail "no type library in /usr/share/dbus-1/interfaces"

step "a private bus reading /usr/share/dbus-1/services"
{ read -r address; read -r bus_pid; } < <(sh "$work/private-bus.sh" "$work/run" --installed)
echo "$bus_pid" >"$work/run/bus.pid"
export DBUS_SESSION_BUS_ADDRESS=$address

db=$work/run/lists.db
python3 - "$db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("CREATE TABLE Units (Code TEXT PRIMARY KEY, Label TEXT NOT NULL, Active INTEGER NOT NULL)")
c.executemany("INSERT INTO Units VALUES (?, ?, ?)",
              [("kg", "Kilogram", 1), ("m", "Metre", 1), ("l", "Litre", 1), ("ft", "Foot", 0)])
c.commit()
PY

step "tarnwick get from PATH"
tarnwick get -q -f csv -c "Data Source=$db" 'Units:Label,Code:Active=1' >"$work/run/units.csv"
expected=$(printf 'Label,Code\r\nKilogram,kg\r\nLitre,l\r\nMetre,m\r\n')
got=$(sort "$work/run/units.csv")
[ "$got" = "$(printf '%s\n' "$expected" | sort)" ] || { cat -A "$work/run/units.csv" >&2; fail "tarnwick get printed a wrong list"; }
text=$(tarnwick describe) && grep -q 'ComboList' <<<"$text" || fail "tarnwick describe does not read the installed type library"

step "python3 -c 'import tarnwick' from /tmp"
cd /tmp
python3 - "$db" "$address" >"$work/run/python.out" <<'PY'
import os, subprocess, sys
import tarnwick
print(tarnwick.__file__)
with tarnwick.Session.Connect() as session, session.CreateObject() as db:
    db.Init(0)
    db.AddComboList("Data Source=" + sys.argv[1], "Units", "Label", "Code", "Active=0")
    with db.ComboList("Units") as rs:
        print("rows:", [tuple(r) for r in rs])
    # While this object lives the server runs: which program did the bus start?
    reply = subprocess.run(["dbus-send", "--bus=" + sys.argv[2], "--print-reply=literal",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:Tarnwick.ADComboDB"],
                           check=True, capture_output=True, text=True).stdout.split()
    pid = reply[-1]
    print("server:", os.readlink("/proc/%s/exe" % pid))
    environ = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
    print("started by the bus:", ("DBUS_STARTER_ADDRESS=" + sys.argv[2]).encode() in environ)
    # tarnwick status from PATH sees the installed registration and this server.
    import json
    status = subprocess.run(["tarnwick", "status", "-f", "json"], capture_output=True, text=True)
    info = json.loads(status.stdout)
    print("status:", status.returncode, info["registered"], info["activation_file"], info["executable"],
          info["running"], str(info["pid"]) == pid, info["objects"])
PY
cd "$work/run"
cat "$work/run/python.out"
module=$(sed -n 1p "$work/run/python.out")
case $module in
  /usr/lib/python3/dist-packages/tarnwick/__init__.py) ;;
  *) fail "tarnwick was imported from $module" ;;
esac
grep -qx "rows: \[('Foot', 'ft')\]" "$work/run/python.out" || fail "python fetched a wrong list"
grep -qx "server: /usr/bin/tarnwick-server" "$work/run/python.out" || fail "the bus did not start /usr/bin/tarnwick-server"
grep -qx "started by the bus: True" "$work/run/python.out" || fail "the server was not started by bus activation"
grep -qx "status: 0 True /usr/share/dbus-1/services/Tarnwick.ADComboDB.service /usr/bin/tarnwick-server True True 1" \
  "$work/run/python.out" || fail "tarnwick status does not show the installed registration and the running server"
system_library=$(realpath "/usr/lib/$(gcc -print-multiarch)/libtarnwick-client.so.1")
owner=$(dpkg -S "$system_library") && [[ $owner == libtarnwick-client1* ]] || fail "$system_library is not libtarnwick-client1's"
loads_system_library() {  # PROGRAM
  local loaded
  loaded=$(ldd "$1" | awk '/libtarnwick-client/ {print $3}')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$system_library" ] ||
    fail "$1 loads '$loaded', not the system's $system_library"
}
loads_system_library "$(find /usr/lib/python3/dist-packages/tarnwick -name '_tarnwick*.so')"

step "an out-of-tree C++ program, by pkg-config and by find_package"
cd "$work/example"
# shellcheck disable=SC2046  # flag lists split on purpose
c++ -std=c++20 combo_box.cc -o combo_box_pc $(pkg-config --cflags --libs tarnwick-client)
for pc in tarnwick-client tarnwick-client-glib tarnwick-client-qt6; do
  flags=$(pkg-config --cflags --libs "$pc") || fail "pkg-config $pc"
  [[ $flags != *..* ]] || fail "pkg-config $pc gives paths through '..': $flags"
done
cmake -S standalone -B by-cmake >cmake.log
cmake --build by-cmake >>cmake.log
for program in ./combo_box_pc ./by-cmake/combo_box; do
  "$program" "Data Source=$db" Units Label Code 'Active=1' >out.txt || { cat out.txt >&2; fail "$program"; }
  grep -q 'Units: 3 entries' out.txt || { cat out.txt >&2; fail "$program printed a wrong list"; }
  loads_system_library "$program"
done

step "without a session bus: the README's tour, tarnwick get, Python, the C++ example"
kill "$bus_pid" && rm -f "$work/run/bus.pid"
unset DBUS_SESSION_BUS_ADDRESS
# No XDG_RUNTIME_DIR, as in a container: the user's socket is under TMPDIR.
export TMPDIR=$work/tmp
mkdir -m 700 "$TMPDIR"
socket=$TMPDIR/tarnwick.$(id -u)/socket
mkdir "$work/run/nobus"
cd "$work/run/nobus"
# The tour as README.md writes it, the build folder's programs being the
# installed ones here; watch reads q from its input.
tour=$(sed -n '/^## A one-minute tour/,/^```$/p' "$work/README.md" | sed -n '/^```sh$/,/^```$/p' |
       sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed -n -E 's/^build\/(tools|server)\///p')
[ "$(wc -l <<<"$tour")" -ge 6 ] || fail "README.md: no tour found"
while read -r cmd; do
  printf 'q\n' | timeout 60 bash -c "$cmd" >tour.out 2>tour.err || { cat tour.out tour.err >&2; fail "the tour's '$cmd'"; }
  echo "ok  $cmd"
done <<<"$tour"
sample=$work/run/nobus/demo.db
python3 - "$sample" <<'PY' || fail "the tour's units.csv is not the Units table"
import csv, sqlite3, sys
want = sorted(sqlite3.connect(sys.argv[1]).execute("SELECT Label, Code FROM Units").fetchall())
rows = list(csv.reader(open("units.csv", newline="")))
assert rows[0] == ["Label", "Code"], rows[0]
got = sorted(tuple(r) for r in rows[1:])
assert got == want and len(got) == 5, (got, want)
PY
tarnwick get -q -f csv -c "Data Source=$db" 'Units:Label,Code:Active=1' >units.csv
[ "$(sort units.csv)" = "$(sort "$work/run/units.csv")" ] || fail "tarnwick get without a bus printed another list"
python3 - "$db" >python.out <<'PY'
import sys, tarnwick
with tarnwick.Session.Connect() as session, session.CreateObject() as db:
    db.Init(0)
    db.AddComboList("Data Source=" + sys.argv[1], "Units", "Label", "Code", "Active=0")
    with db.ComboList("Units") as rs:
        print("rows:", [tuple(r) for r in rs])
    print("transport:", session.CurrentTransport())
PY
grep -qx "rows: \[('Foot', 'ft')\]" python.out || { cat python.out >&2; fail "python without a bus"; }
grep -qx "transport: socket" python.out || { cat python.out >&2; fail "python did not use the user's socket"; }
"$work/example/combo_box_pc" "Data Source=$db" Units Label Code 'Active=1' >cxx.out || { cat cxx.out >&2; fail "combo_box without a bus"; }
grep -q 'Units: 3 entries' cxx.out || { cat cxx.out >&2; fail "combo_box without a bus printed a wrong list"; }
[ -S "$socket" ] || [ ! -e "$socket" ] || fail "$socket is not a socket"

step "without a session bus: two clients started at the same instant share one server"
# Both wait on a lock this shell holds; releasing it lets both go at once.
exec 8>barrier
flock 8
for i in 1 2; do
  (exec 8>&-; flock -s barrier true; exec tarnwick watch -f json -c "Data Source=$db" Units:Label,Code </dev/null >"watch$i.out" 2>&1) &
  eval "watcher$i=\$!"
done
sleep 0.5  # both blocked on the lock by now (if not, one starts a moment later: still one server)
flock -u 8
exec 8>&-
for _ in $(seq 300); do
  grep -q '"event":"Ready"' watch1.out 2>/dev/null && grep -q '"event":"Ready"' watch2.out 2>/dev/null && break
  sleep 0.1
done
grep -q '"event":"Ready"' watch1.out && grep -q '"event":"Ready"' watch2.out ||
  { cat watch1.out watch2.out >&2; fail "the two watches did not both load"; }
status_json=$(tarnwick status -f json) || fail "tarnwick status: $status_json"
python3 - "$status_json" "$socket" <<'PY' || fail "two clients are not served by one server: $status_json"
import json, sys
s = json.loads(sys.argv[1])
assert s["running"] and s["answering"] and s["transport"] == "socket", s
assert s["user_socket"] == sys.argv[2] and s["bus"] is None, s
assert s["objects"] == 2, s
PY
text=$(tarnwick status) && grep -q "Transport: *the user's socket $socket" <<<"$text" || fail "status: $text"
kill -TERM "$watcher1" "$watcher2"
wait "$watcher1" "$watcher2" || true
for _ in $(seq 150); do [ -e "$socket" ] || break; sleep 0.1; done
[ ! -e "$socket" ] || fail "the server did not end when its clients had gone"
unset TMPDIR
cd "$work/run"

step "man pages and bash completion"
[ "$(man -w tarnwick)" = /usr/share/man/man1/tarnwick.1.gz ] || fail "man -w tarnwick: $(man -w tarnwick 2>&1)"
[ "$(man -w tarnwick-server)" = /usr/share/man/man1/tarnwick-server.1.gz ] || fail "man -w tarnwick-server"
# (Wide, and spaces squeezed: man justifies the lines.)
text=$(MANWIDTH=250 man -P cat tarnwick 2>/dev/null | tr -s ' ') && grep -q 'tarnwick - fetch, refresh and watch' <<<"$text" ||
  fail "man tarnwick shows no NAME line"
text=$(bash -c 'source /usr/share/bash-completion/completions/tarnwick; complete -p tarnwick') &&
  grep -q -- '-F _tarnwick tarnwick' <<<"$text" || fail "the completion does not register"
got=$(bash -c 'source /usr/share/bash-completion/completions/tarnwick
  COMP_WORDS=(tarnwick get --format ""); COMP_CWORD=3; _tarnwick; echo "${COMPREPLY[*]}"')
[ "$got" = "table csv tsv json" ] || fail "completing --format gives '$got'"
CHECKS

step "checks from installed paths"
cd "$work/run"
env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 TMPDIR=/tmp \
  bash "$work/checks.sh" "$work" "$src" || fail "the installed packages"
bus_pid=$(cat "$work/run/bus.pid" 2>/dev/null || true)
if [ -n "$bus_pid" ]; then kill "$bus_pid"; bus_pid=; fi

step "dpkg --purge"
"${as_root[@]}" dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purging"; }
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]'; then fail "$p is still known to dpkg"; fi
done
left=()
while read -r f; do
  [ -d "$f" ] && continue  # folders may be shared with other packages
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <"$work/files.txt"
for pattern in /usr/lib/systemd/user/tarnwick* /usr/lib/python3/dist-packages/tarnwick* \
               /usr/share/dbus-1/services/Tarnwick* /usr/share/dbus-1/interfaces/Tarnwick* \
               /usr/include/tarnwick /usr/share/doc/tarnwick* /usr/share/doc/*tarnwick*; do
  [ -e "$pattern" ] && left+=("$pattern")
done
if ((${#left[@]})); then printf '  %s\n' "${left[@]}" >&2; fail "files left after the purge"; fi
echo "installed-system test passed"
