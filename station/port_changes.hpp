// What changed between two listings of the serial ports, and which new ports
// the continuous line flashes: those of the kinds of adapter the user
// confirmed as boards.
#pragma once

#include "platform/serial_ports.hpp"

#include <span>
#include <string>
#include <vector>

struct PortChanges {
    std::vector<PortInfo> appeared;  // in the order of the new listing
    std::vector<std::string> gone;   // devices, in the order of the old listing
};

// The ports of `now` not in `before`, and the devices of `before` not in `now`.
PortChanges port_changes(std::span<const PortInfo> before, std::span<const PortInfo> now);

// The kinds of adapter of the ports the user confirmed: their descriptions, each once.
std::vector<std::string> kinds_of(std::span<const PortInfo> confirmed);

// Whether the port's adapter is of one of `kinds`: its description is one of them.
bool of_kind(const PortInfo& port, std::span<const std::string> kinds);
