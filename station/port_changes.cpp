/*
 * Compares two listings by device name alone, so a port that keeps its name but changes its
 * description is neither appeared nor gone; kinds are compared by exact description text.
 */
#include "port_changes.hpp"

#include <algorithm>

namespace {

bool listed(std::span<const PortInfo> ports, const std::string& device) {
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfo& port) { return port.device == device; });
}

}  // namespace

PortChanges port_changes(std::span<const PortInfo> before, std::span<const PortInfo> now) {
    PortChanges changes;
    for (const PortInfo& port : now) {
        if (!listed(before, port.device)) changes.appeared.push_back(port);
    }
    for (const PortInfo& port : before) {
        if (!listed(now, port.device)) changes.gone.push_back(port.device);
    }
    return changes;
}

std::vector<std::string> kinds_of(std::span<const PortInfo> confirmed) {
    std::vector<std::string> kinds;
    for (const PortInfo& port : confirmed) {
        // The linear search keeps the order of first appearance: descriptions A, B, A give A, B.
        if (std::find(kinds.begin(), kinds.end(), port.description) == kinds.end()) kinds.push_back(port.description);
    }
    return kinds;
}

bool of_kind(const PortInfo& port, std::span<const std::string> kinds) {
    return std::find(kinds.begin(), kinds.end(), port.description) != kinds.end();
}
