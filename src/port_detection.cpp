/*
 * Ranks the ports of a single listing by their description: the first match becomes the choice,
 * and the same listing is then filtered for the remaining matches.
 */
#include "port_detection.hpp"

#include "console_io.hpp"

#include <algorithm>
#include <exception>

bool holds_marker(std::string_view description) {
    const std::string lowered = to_lower_ascii(description);
    // Only the description is lowered, so an entry of MARKERS with a capital letter would never
    // match.
    return std::any_of(MARKERS.begin(), MARKERS.end(),
                       [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

std::optional<std::string> choose_port(std::span<const PortInfo> ports) {
    if (ports.empty()) return std::nullopt;
    const auto marked = std::find_if(ports.begin(), ports.end(),
                                     [](const PortInfo& port) { return holds_marker(port.description); });
    return marked != ports.end() ? marked->device : ports.front().device;
}

std::vector<std::string> other_board_ports(std::span<const PortInfo> ports, std::string_view chosen) {
    std::vector<std::string> others;
    for (const PortInfo& port : ports) {
        // Compared by device name, not position: with COM3 and COM5 both marked and COM3 chosen,
        // only COM5 is kept.
        if (!port.device.empty() && port.device != chosen && holds_marker(port.description)) others.push_back(port.device);
    }
    return others;
}

Detection detect_esp32() {
    std::vector<PortInfo> ports;
    try {
        ports = list_serial_ports();
    } catch (const std::exception&) {
        return {};
    }
    Detection detection{.chosen = choose_port(ports), .others = {}};
    // Without a choice there is nothing to dereference, and `others` stays empty.
    if (detection.chosen) detection.others = other_board_ports(ports, *detection.chosen);
    return detection;
}
