#!/usr/bin/env bash
# ThreadSanitizer run of the exported functions' tests (open, call, message
# views, attachments and close from many threads, close during a running
# call), of one opened file read by many threads, of the inspection hashing
# beside its checks, and of the mailbox loader's worker pool, in build-tsan/.
# Any data race or lock-order problem fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_BENCH=OFF -DKELVANE_LINE_TABLES=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$dir" -j "${KELVANE_JOBS:-$(nproc)}" --target kelvane_pst_sdk_tests kelvane_pst_split_tests kelvane_pst_format_tests kelvane_pst_reader_tests \
  kelvane_pst_export_tests kelvane_pst_dedup_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$dir/kelvane_pst_sdk_tests"
"$dir/kelvane_pst_format_tests" --gtest_filter='ConcurrentRead.*:OrderedPool.*'
"$dir/kelvane_pst_reader_tests" --gtest_filter='Inspect.HashBesideTheChecks'
"$dir/kelvane_pst_split_tests" --gtest_filter='MailboxParallel.*'
"$dir/kelvane_pst_export_tests" --gtest_filter='ViewerPooled.*'
"$dir/kelvane_pst_dedup_tests" --gtest_filter='DedupPooled.*'
