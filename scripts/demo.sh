#!/usr/bin/env bash
# The main job: builds Tarnwick if needed and runs the demo on a freshly
# created sample database. Installs what it needs first; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

scripts/install-deps.sh
if [ ! -x "$build/tools/tarnwick-demo" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target tarnwick-demo >/dev/null
fi
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
"$build/tools/tarnwick-demo" "$workdir/sample.db"
