// The ESP32 ROM-loader flasher: its one entry.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace esprom {

// Runs a request given as an argument vector:
//   --chip esp32 --port P --baud B --no-stub write-flash OFFSET PATH [OFFSET PATH]...
// Progress goes to `out` (standard output in the programs). Returns when every
// image is written and verified and the chip restarted. Throws RequestError for
// a malformed vector (nothing opened) and FlashError for any other failure.
void flash(std::span<const std::string> args, std::ostream& out);

}  // namespace esprom
