#!/bin/sh
# Runs the C host under valgrind: any memory error and any leak (definite,
# indirect or possible) fails the run. Without valgrind the test is skipped,
# except in CI, where it fails.
if ! command -v valgrind >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "valgrind is not installed" >&2
    exit 1
  fi
  echo "valgrind is not installed: skipped"
  exit 77
fi
exec valgrind --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --error-exitcode=1 "$@"
