#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian machine: installs what it needs,
# writes the packages (Linux x86-64, arm64, armhf and Windows executables,
# built in build-package/), builds the Linux test build, runs every test (the
# Windows programs under Wine, the arm ones under qemu-user, each archive
# unpacked and run) and a short pass of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh --all
jobs="$(nproc)"

scripts/package.sh
# The test variants of each cross build, beside its shipped programs.
for platform in windows-x86_64 linux-arm64 linux-armhf; do
  cmake --build "build-package/$platform" -j"$jobs" --target flash-console-fake flash-station-fake
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
  -DWINDOWS_BUILD_DIR="$PWD/build-package/windows-x86_64/bin" \
  -DLINUX_ARM64_BUILD_DIR="$PWD/build-package/linux-arm64/bin" \
  -DLINUX_ARMHF_BUILD_DIR="$PWD/build-package/linux-armhf/bin" \
  -DPACKAGES_DIR="$PWD/dist"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# A short pass of each fuzz target on its seed corpus.
scripts/run-fuzzers.sh 20
