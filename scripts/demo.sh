#!/usr/bin/env bash
# Installs what is needed, builds the kelvane command line and the sample-store
# program, makes a sample store with the project's own store builder in a
# fresh temporary directory, and inspects it with the command line: every
# block and node verified, the allocation maps checked, and the store's folder
# tree with message counts (text report). The exit code is inspect's: 0 when
# the store passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kelvane_cli make_sample_store
echo "built: build/kelvane"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
build/tools/make_sample_store "$work/sample.pst"
build/kelvane inspect "$work/sample.pst"
