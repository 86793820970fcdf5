#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian machine: installs what it needs,
# builds the Windows executables (MinGW-w64) and the Linux ones, runs every
# test (the Windows programs under Wine) and a short pass of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh --all
jobs="$(nproc)"

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBUILD_TESTING=OFF
cmake --build build-windows -j"$jobs"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWINDOWS_BUILD_DIR="$PWD/build-windows/bin"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# A short pass of each fuzz target on its seed corpus.
scripts/run-fuzzers.sh 20
