#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on its seed corpus. New interesting inputs go to a scratch
# folder; a crash leaves its input in build-fuzz/findings/ and fails the run.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DTARNWICK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers
mkdir -p "$build/findings"
status=0
for fuzzer in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  scratch=$(mktemp -d)
  echo "== fuzzing $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$name-" "$scratch" "tests/fuzz/corpus/$name" 2>"$build/findings/$name.log"; then
    echo "!! $name failed; see $build/findings/$name.log"; tail -n 30 "$build/findings/$name.log"
    status=1
  else
    grep -E '^Done [0-9]+ runs' "$build/findings/$name.log" || true
  fi
  rm -rf "$scratch"
done
exit $status
