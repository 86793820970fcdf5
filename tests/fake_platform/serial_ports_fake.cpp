// FAKE_PORTS: one port a line, "device<TAB>description"; "!fail" makes the
// listing throw; unset lists nothing. Listings that change from one call to
// the next (boards plugged in between batches) are separated by a line "--",
// the last one standing for every later call.
#include "fake_settings.hpp"
#include "platform/serial_ports.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* LISTING_SEPARATOR = "--";

// The listing of the `call`-th call (0-based) within the setting.
std::string listing_for(const std::string& setting, unsigned call) {
    std::istringstream lines(setting);
    std::vector<std::string> listings(1);
    for (std::string line; std::getline(lines, line);) {
        if (line == LISTING_SEPARATOR) {
            listings.emplace_back();
        } else {
            listings.back() += line + "\n";
        }
    }
    return listings[std::min<std::size_t>(call, listings.size() - 1)];
}

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    static unsigned calls = 0;  // the test variant's own count of listings in this run
    const std::optional<std::string> setting = fake_setting("FAKE_PORTS");
    if (!setting) return {};
    if (*setting == "!fail") throw std::runtime_error("the port listing failed");
    std::vector<PortInfo> ports;
    std::istringstream lines(listing_for(*setting, calls++));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ports.push_back(tab == std::string::npos ? PortInfo{line, ""} : PortInfo{line.substr(0, tab), line.substr(tab + 1)});
    }
    return ports;
}
