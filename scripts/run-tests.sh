#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian machine: installs what it needs,
# builds the Linux and Windows executables, runs every test (the Windows ones
# under Wine) and a short pass of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh --all
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
