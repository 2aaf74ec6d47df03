#!/usr/bin/env bash
# The written-bytes guard at every size the benchmarks use: builds the guard
# in build/ (or $BUILD_DIR) and runs it with KELVANE_WRITTEN_BYTES_FULL=1.
# The normal test run covers the smaller sizes only.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target kelvane_written_bytes_tests -j "${JOBS:-2}"
KELVANE_WRITTEN_BYTES_FULL=1 "$dir/bench/kelvane_written_bytes_tests"
