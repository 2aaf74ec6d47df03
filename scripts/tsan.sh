#!/usr/bin/env bash
# ThreadSanitizer run of the exported functions' tests (open, call, message
# views, attachments and close from many threads, close during a running
# call, the top folder's pages and searches beside run requests refused for
# paths holding a NUL) and of every test source that says "// Runs under
# ThreadSanitizer" (CMakeLists.txt gathers them into kelvane_thread_tests, so
# the run builds no component's whole suite). In build-tsan/. Any data race
# or lock-order problem fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_BENCH=OFF -DKELVANE_LINE_TABLES=ON \
  -DKELVANE_THREAD_TESTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$dir" -j "${KELVANE_JOBS:-$(nproc)}" --target kelvane_pst_sdk_tests kelvane_thread_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# From the build tree, as ctest runs them: tests find their scripts and
# goldens beside their sources through paths relative to it.
cd "$dir"
./kelvane_pst_sdk_tests
./kelvane_thread_tests
