// The demo's simulated board, made once, the first time it is asked for, as
// DEMO_BOARD chooses it; alive until the program ends, then its flash is
// written to flash-dump.bin beside the executable.
#pragma once

#include "simulator/simulated_chip.hpp"

// The board, or nothing for DEMO_BOARD=none (no serial port at all).
simchip::SimulatedChip* demo_board();
