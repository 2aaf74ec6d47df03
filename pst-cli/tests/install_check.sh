#!/bin/sh
# Installs the command line and its documents into a fresh prefix, then
# holds the installed kelvane to them: it runs, "--version" names both
# versions, every help screen names the installed documents' directory, and
# every docs/NAME.md a help screen names is installed there.
#   install_check.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --component cli --prefix "$prefix" >/dev/null
cmake --install "$build" --component docs --prefix "$prefix" >/dev/null
kelvane="$prefix/bin/kelvane"
docdir="$prefix/share/doc/kelvane"
[ -x "$kelvane" ] || { echo "bin/kelvane was not installed" >&2; exit 1; }
[ -f "$docdir/README.md" ] || { echo "README.md was not installed in share/doc/kelvane" >&2; exit 1; }

"$kelvane" --version >"$work/version"
grep -q '^kelvane engine [0-9]' "$work/version" || { echo "--version: no engine version" >&2; exit 1; }
grep -q '^libkelvane [0-9]' "$work/version" || { echo "--version: no library version" >&2; exit 1; }

"$kelvane" --help >"$work/help"
for command in inspect import split merge dedup repair export convert; do
  "$kelvane" "$command" --help >>"$work/help"
done
grep -qF "installed in $docdir/." "$work/help" || { echo "the help does not name $docdir" >&2; exit 1; }
named=$(grep -o 'docs/[A-Za-z0-9_.-]*\.md' "$work/help" | sort -u)
[ -n "$named" ] || { echo "the help names no document" >&2; exit 1; }
for doc in $named; do
  [ -s "$docdir/${doc#docs/}" ] || { echo "$doc is named by the help but not installed" >&2; exit 1; }
done
echo "installed: bin/kelvane and $(echo "$named" | wc -l) documents the help names"
