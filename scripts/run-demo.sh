#!/usr/bin/env bash
# Builds the project and starts flash-console-demo: the real console program
# and the real flasher, writing sample images into a simulated ESP32.
# DEMO_BOARD (none, silent, esp32s3, flaky, no-deflate, v1, pico, 2mb, ... : see
# docs/development.md) shows the other boards; the line goes at
# a real board's pace, DEMO_SPEED=fast answers at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j"$(nproc)" --target flash-console-demo
exec build/demo/flash-console-demo
