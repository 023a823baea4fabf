#!/usr/bin/env bash
# Builds Tarnwick and runs every test: the suite on a normal build, the same
# suite on an AddressSanitizer + UndefinedBehaviorSanitizer build (server
# processes included: any report fails the run), then the Debian packages
# built, installed and tested from their installed paths, then each fuzz
# target for a bounded time. Installs what it needs first (Debian packages), so it works on
# a fresh machine; safe to run again.
#   scripts/test.sh           everything (what CI runs)
#   scripts/test.sh --quick   the normal build's suite only
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
[ "${1:-}" = "--quick" ] && quick=true
jobs=$(nproc)

scripts/install-deps.sh --all

run_suite() {  # build dir, extra cmake args...
  local build=$1; shift
  # Tests, benchmarks and the Python module on (scripts/demo.sh may have
  # configured the folder without them); the arguments may turn some off.
  cmake -S . -B "$build" -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_BENCH=ON -DTARNWICK_BUILD_PYTHON=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
}

echo "=== tests (RelWithDebInfo)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
$quick && exit 0

echo "=== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
logs=$PWD/build-asan/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
# Every process the tests start (servers activated by a test bus too)
# inherits these and writes its reports, leaks included, into $logs.
export ASAN_OPTIONS="log_path=$logs/asan:log_exe_name=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_BENCH=OFF
unset ASAN_OPTIONS UBSAN_OPTIONS
# A file is a report once something was written to it, with two exceptions
# left by a process killed on purpose (tests and the loader pool kill
# processes; a retiring loader that is still in its exit's leak check is
# killed at the end of its grace): an empty file (killed between opening its
# log and writing to it), and one whose only lines are the leak checker's
# tracer failing to stop the threads of the process being killed. Those are
# named, not failures.
killed_in_leak_check() {
  ! grep -qv '^==[^=]*==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$1"
}
reports=()
for f in "$logs"/*; do
  [ -e "$f" ] || continue
  if [ ! -s "$f" ]; then
    echo "empty sanitizer log (its process ended before writing): $f"
  elif killed_in_leak_check "$f"; then
    echo "sanitizer log of a process killed during its leak check: $f"
  else
    reports+=("$f")
  fi
done
if [ ${#reports[@]} -gt 0 ]; then
  echo "Sanitizer reports:"
  for f in "${reports[@]}"; do echo "--- $f"; head -n 60 "$f"; done
  exit 1
fi
echo "No sanitizer reports."

echo "=== Debian packages, installed and tested from their installed paths"
SECONDS=0
tests/packaging/installed_system_test.sh
echo "installed-system test: ${SECONDS}s"

echo "=== fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
