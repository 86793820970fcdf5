// Linux: a serial port just plugged in. Its device node appears before udev
// hands it to the dialout group, and an open in that moment is refused as if
// the user had no right to the port.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace esprom {

// Whether `port` appeared less than `within` ago: its tty's entry in sysfs
// (under `sysfs_root`, normally /sys) and its device node are both that
// recent. False when either cannot be read.
bool appeared_lately(const std::string& port, std::chrono::seconds within, const std::filesystem::path& sysfs_root);

}  // namespace esprom
