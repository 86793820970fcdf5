// The simulated boards of flash-station-demo, as DEMO_BOARDS lists them,
// comma-separated: "esp32" a healthy ESP32, "silent" a port where no chip
// answers, "esp32s3" another chip, "flaky" a line that loses and damages some
// replies, "vanish" a board unplugged while it is written; "none" (or empty)
// no board at all. Unset: three healthy boards. They are paced like real
// boards (DEMO_SPEED=fast answers at once).
#pragma once

#include "simulator/simulated_chip.hpp"

#include <string>
#include <vector>

// Unplugs the boards of the last batch and plugs in fresh ones, each with a
// MAC address of its own; gives their devices, in order.
std::vector<std::string> plug_in_fresh_boards();

// The board served on `device`, or nothing when no board of the batch is.
simchip::SimulatedChip* board_on(const std::string& device);
