#!/bin/sh
# Installs the sdk package into a fresh prefix and builds a small host
# against it twice: with the flags pkg-config gives, and through
# find_package(Kelvane). Both hosts must link and run.
#   package_check.sh BUILD_DIR CONSUMER_DIR C_COMPILER CMAKE_GENERATOR
set -eu
build=$1
consumer=$2
cc=$3
generator=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --component sdk --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name kelvane.pc)
[ -n "$pc" ] || { echo "kelvane.pc was not installed" >&2; exit 1; }
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir kelvane)

# shellcheck disable=SC2046
"$cc" "$consumer/consumer.c" -o "$work/by_pkg_config" $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kelvane)
LD_LIBRARY_PATH="$libdir" "$work/by_pkg_config"
# The host records the version node of the functions it calls, and the
# installed library carries no fault points.
objdump -T "$work/by_pkg_config" | grep -q 'KELVANE_1.*kv_call' || { echo "host without KELVANE_1" >&2; exit 1; }
if nm -C "$libdir/libkelvane.so" | grep -q -e fault_hook -e fault_point; then
  echo "the installed library has fault points" >&2
  exit 1
fi

cmake -S "$consumer" -B "$work/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/consumer"
echo "package found through pkg-config and find_package"
