/*
 * Reduces a port name to one spelling by text alone, without asking the system whether the port
 * exists.
 */
#include "port_identity.hpp"

#include <string_view>

namespace {

constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";

}  // namespace

std::string port_identity(const std::string& port) {
    // COM3, com3 and \\.\COM3 are one port.
    std::string name = port.starts_with(DEVICE_PREFIX) ? port.substr(DEVICE_PREFIX.size()) : port;
    // Only ASCII letters are raised, so the result does not depend on the locale.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}
