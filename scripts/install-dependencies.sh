#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need.
#   scripts/install-dependencies.sh          the Linux build and its tests
#   scripts/install-dependencies.sh --all    also the Windows and arm cross builds, Wine, qemu-user,
#                                            the fuzzers and what the package command uses
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev)
if [[ "${1:-}" == "--all" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 clang libclang-rt-14-dev)
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user file zip unzip git)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
