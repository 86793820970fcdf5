#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need.
#   scripts/install-dependencies.sh          the Linux build and its tests
#   scripts/install-dependencies.sh --all    also the Windows and arm cross builds, Wine, qemu-user,
#                                            the fuzzers, what the package command uses and
#                                            LibreOffice Calc for the journal's test
set -euo pipefail

# zlib (compressed writes) is linked into every program as its static library:
# Debian's zlib1g-dev natively, its multi-arch forms for the arm builds, and
# libz-mingw-w64-dev for Windows.
packages=(cmake make g++ libgtest-dev libgmock-dev zlib1g-dev)
foreign_architectures=()
if [[ "${1:-}" == "--all" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 clang libclang-rt-14-dev)
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user file zip unzip git)
  packages+=(libz-mingw-w64-dev zlib1g-dev:arm64 zlib1g-dev:armhf)
  # LibreOffice Calc opens the station's journal in the spreadsheet test.
  packages+=(libreoffice-calc-nogui)
  foreign_architectures=(arm64 armhf)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
for architecture in "${foreign_architectures[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$architecture" || $sudo dpkg --add-architecture "$architecture"
done
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
