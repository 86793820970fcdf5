// The demo's simulated board, made once, the first time it is asked for, as
// DEMO_BOARD chooses it: unset or "esp32" a healthy ESP32-D0WD-V3 v3.1 with
// 4 MiB of flash, "none" no serial port, "silent" a port where no chip
// answers, "esp32s3" another chip, "flaky" a line that loses and damages some
// replies, "no-deflate" a loader without the compressed download (written
// raw), or another board of the simulator's catalogue ("v1", "pico", "2mb",
// "16mb", "encrypted", "secure-boot", "no-flash-id"). It is paced like a real board
// (DEMO_SPEED=fast answers at once). It lives until the program ends; then its
// flash is written to flash-dump.bin beside the executable.
#pragma once

#include "simulator/simulated_chip.hpp"

// The board, or nothing for DEMO_BOARD=none (no serial port at all).
simchip::SimulatedChip* demo_board();
