// What a serial port is, whatever it is called: two names for one port
// (/dev/ttyUSB0 and a /dev/serial/by-id/ link to it, COM3 and com3) are one
// board, flashed once, with one journal line.
#pragma once

#include <string>

// The same text for every name of one port: its device number where the
// system has one, else its resolved path or its name as the system compares it.
std::string port_identity(const std::string& port);
