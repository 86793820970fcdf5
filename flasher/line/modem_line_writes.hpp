// The order in which a system that sets the modem lines one at a time
// (Windows) writes them.
//
// Windows' own USB CDC driver (usbser.sys, behind CH9102, CH343 and any
// adapter whose maker's driver is not installed) sends the line state to the
// adapter only when DTR is written: RTS written alone waits for the next DTR
// write. So RTS goes first and DTR after it, DTR even when its value does not
// change, and each change of the pair reaches the board whole. Other drivers
// send each write at once; the two then follow each other within
// microseconds, well inside the delay of the capacitor on the board's EN pin.
#pragma once

#include <array>

namespace esprom {

enum class ModemLine { rts, dtr };

struct ModemLineWrite {
    ModemLine line;
    bool asserted;
};

inline constexpr std::array<ModemLineWrite, 2> modem_line_writes(bool dtr, bool rts) {
    return {{{ModemLine::rts, rts}, {ModemLine::dtr, dtr}}};
}

}  // namespace esprom
