// The serial line to a simulated board with its auto-reset circuit, as the
// flasher opens it: the bytes go through the chip's pseudo-terminal like
// through any serial port, and the modem lines, which a pseudo-terminal
// cannot carry, go straight to the board's circuit.
#pragma once

#include "flasher/line/serial_line.hpp"
#include "simulator/simulated_chip.hpp"

#include <memory>

namespace simchip {

// How the host's system passes a change of both modem lines to the adapter.
enum class LineDriver {
    one_call,          // both lines in one call (Linux)
    one_at_a_time,     // each write on its own, in the order the Windows line writes them
    cdc_acm,           // one at a time, but the adapter only hears of RTS when DTR is written (usbser.sys)
};

// Opens `chip`'s port at `baud` for the flasher. The chip must outlive the line.
std::unique_ptr<esprom::SerialLine> open_board_line(SimulatedChip& chip, unsigned baud,
                                                    LineDriver driver = LineDriver::one_call);

}  // namespace simchip
