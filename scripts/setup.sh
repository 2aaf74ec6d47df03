#!/usr/bin/env bash
# Installs the Debian packages Kelvane needs to build and test, every program
# and Python module a test runs included (scripts/check_setup.py, run by ctest,
# holds this list to the tests). Does nothing when everything is already
# present. Works as root, or through sudo.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config lld binutils python3
  libssl-dev zlib1g-dev libfmt-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pff-tools pst-utils python3-pypff python3-olefile libpython3.11-testsuite
  libarchive-tools unzip libemail-outlook-message-perl libemail-address-perl
  valgrind
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
