#!/usr/bin/env bash
# Configures the fuzz build (build-fuzz/, clang 16, KELVANE_FUZZ=ON: every
# fuzz/*_fuzz.cpp is a libFuzzer target under AddressSanitizer and
# UndefinedBehaviorSanitizer), builds it and runs the targets side by side; any
# finding (crash, leak, undefined behaviour, timeout, memory above the limit)
# fails the script. Installs nothing: scripts/setup.sh provides clang-16 and
# libclang-rt-16-dev.
#   FUZZ_SECONDS   total fuzzing time in seconds (default 120), split evenly
#                  among the targets, at least 30 each
#   FUZZ_JOBS      how many targets build and run at once (default: the
#                  number of cores)
# A target's seeds are the folders listed in fuzz/<target>.seeds (one per
# line, relative to the project root; missing folders are skipped); new
# inputs go to build-fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "fuzz: clang++-16 not found (scripts/setup.sh installs clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi
dir=build-fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF -DKELVANE_LINE_TABLES=ON >/dev/null

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz/*_fuzz.cpp targets" >&2
  exit 1
fi
echo "fuzz: building ${targets[*]}"
cmake --build "$dir" -j "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

total=${FUZZ_SECONDS:-120}
each=$(( total / ${#targets[@]} ))
[ "$each" -lt 30 ] && each=30
# The targets run side by side, as many at once as there are cores; each
# writes to a log of its own, shown whole when the target fails.
run_target() {
  local t=$1
  local corpus="$dir/corpus/$t"
  local artifacts="$dir/artifacts/$t/"
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  if [ -f "fuzz/$t.seeds" ]; then
    while IFS= read -r line; do
      [ -n "$line" ] && [ -d "$line" ] && seeds+=("$line")
    done < "fuzz/$t.seeds"
  fi
  local rc=0
  "$dir/fuzz/$t" -max_total_time="$each" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" > "$dir/$t.log" 2>&1 || rc=$?
  echo "$rc" > "$dir/$t.rc"
}
slots=${FUZZ_JOBS:-$(nproc)}
[ "$slots" -lt 1 ] && slots=1
for t in "${targets[@]}"; do
  rm -f "$dir/$t.rc"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  echo "fuzz: running $t for $each seconds"
  run_target "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  if [ "$(cat "$dir/$t.rc" 2>/dev/null || echo missing)" = 0 ]; then
    echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units' "$dir/$t.log" | tail -n 1)"
  else
    echo "fuzz: $t failed:" >&2
    cat "$dir/$t.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
