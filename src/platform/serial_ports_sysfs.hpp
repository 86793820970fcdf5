// Linux: the serial ports read from a sysfs tree (normally "/sys").
#pragma once

#include "serial_ports.hpp"

#include <filesystem>
#include <vector>

// Lists the serial ports whose tty class entries under `sysfs_root` have real
// hardware behind them, sorted by device name in natural order (ttyS2 before ttyS10).
// A missing or unreadable tree gives an empty list.
std::vector<PortInfo> list_serial_ports_in(const std::filesystem::path& sysfs_root);
