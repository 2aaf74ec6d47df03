#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
#   scripts/test.sh                 the normal build, in build/, warnings as errors
#   KELVANE_SANITIZE=1 scripts/test.sh   AddressSanitizer + UBSan, in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every include points down its component's layers and the stack of components.
/usr/bin/python3 scripts/check_layers.py

jobs=$(nproc)
if [ "${KELVANE_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  # Assertions on, as in a debug build, but optimised a little: the suite
  # runs about twice as fast under the sanitizers as at -O0.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DKELVANE_SANITIZE=ON -DKELVANE_BENCH=OFF -DKELVANE_LINE_TABLES=ON >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  # Warnings fail this build; the sanitizer builds keep them as warnings.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_LINE_TABLES=ON -DKELVANE_WERROR=ON >/dev/null
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
