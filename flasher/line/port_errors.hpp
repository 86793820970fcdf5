// What the user is told when the serial port itself fails, the same words on
// every system.
#pragma once

#include "flasher/flash_error.hpp"
#include "flasher/line/port_holders.hpp"

#include <string>
#include <vector>

namespace esprom {

PortMissingError port_missing(const std::string& port);
FlashError port_forbidden(const std::string& port);
PortBusyError port_busy(const std::string& port);
// The port is open in other programs, named.
PortBusyError port_held(const std::string& port, const std::vector<PortHolder>& holders);
FlashError not_a_port(const std::string& port);
// The terminal the program runs in (its own input or output, or the one that controls it).
FlashError own_terminal(const std::string& port);
PortGoneError port_gone(const std::string& port);
FlashError port_blocked(const std::string& port);
// The open itself did not finish: a Bluetooth or virtual port whose other end is not there.
FlashError port_open_timed_out(const std::string& port);
// The system has no descriptor or memory left to open it (too many files open).
FlashError port_no_resources(const std::string& port);
// The device behind the port reports a fault.
FlashError port_device_failed(const std::string& port);
// `detail`: the system's own words for the error.
FlashError port_cannot_open(const std::string& port, const std::string& detail);
FlashError port_error(const std::string& port, const std::string& detail);
FlashError speed_unsupported(unsigned baud);
FlashError speed_refused(const std::string& port, unsigned baud);
// The driver took the speed but set another one.
FlashError speed_changed(const std::string& port, unsigned asked, unsigned got);

}  // namespace esprom
