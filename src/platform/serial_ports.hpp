// The serial ports of this computer, as the operating system lists them.
#pragma once

#include <string>
#include <vector>

struct PortInfo {
    std::string device;       // the name the port is opened by: /dev/ttyUSB0, COM3
    std::string description;  // what a user would recognise, e.g. the adapter's product name
};

// Every serial port that has hardware behind it, in a stable order.
// Throws std::exception when the system cannot be asked.
std::vector<PortInfo> list_serial_ports();
