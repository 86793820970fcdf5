// FAKE_PORTS: one port a line, "device<TAB>description"; "!fail" makes the
// listing throw; unset lists nothing.
#include "fake_settings.hpp"
#include "platform/serial_ports.hpp"

#include <sstream>
#include <stdexcept>

std::vector<PortInfo> list_serial_ports() {
    const std::optional<std::string> setting = fake_setting("FAKE_PORTS");
    if (!setting) return {};
    if (*setting == "!fail") throw std::runtime_error("the port listing failed");
    std::vector<PortInfo> ports;
    std::istringstream lines(*setting);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ports.push_back(tab == std::string::npos ? PortInfo{line, ""} : PortInfo{line.substr(0, tab), line.substr(tab + 1)});
    }
    return ports;
}
