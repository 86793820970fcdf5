// One flashing session with the ROM loader: connect, identify, switch speed,
// write what differs, verify every region, restart the chip.
#pragma once

#include "flasher/images.hpp"
#include "flasher/progress.hpp"
#include "flasher/serial_line.hpp"

#include <string>
#include <vector>

namespace esprom {

inline constexpr unsigned ROM_BAUD = 115200;

// Writes `images` through `line` (open at ROM_BAUD), switching to `baud`.
// Throws FlashError on any failure.
void run_session(SerialLine& line, const std::string& port, unsigned baud, const std::vector<Image>& images,
                 Progress& progress);

}  // namespace esprom
