// The choice of the serial port that reaches the board.
#pragma once

#include "platform/serial_ports.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Texts whose presence in a port's description marks a USB serial adapter
// ("Dual RS232-HS": a dual-channel FTDI chip with an unprogrammed EEPROM).
inline constexpr std::array<std::string_view, 5> MARKERS = {"usb", "ch340", "cp210", "silicon labs", "dual rs232"};

// Whether a port's description holds a marker, its letters A-Z taken in lower case.
bool holds_marker(std::string_view description);

// The first port whose lower-cased description holds a marker, else the
// first port; nothing for an empty list.
std::optional<std::string> choose_port(std::span<const PortInfo> ports);

// The ports holding a marker, other than `chosen`, in the order listed: the
// other boards a user may mean.
std::vector<std::string> other_board_ports(std::span<const PortInfo> ports, std::string_view chosen);

// The port chosen among the system's serial ports, and the other ports that
// look like a board.
struct Detection {
    std::optional<std::string> chosen;
    std::vector<std::string> others;
};

// Asks the system for its serial ports and chooses one. A listing that fails
// counts as no port at all.
Detection detect_esp32();
