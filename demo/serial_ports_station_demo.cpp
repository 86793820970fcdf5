// The station demo's port listing: fresh simulated boards at each listing, as
// if the user had plugged in the next ones, each behind its USB adapter; or,
// when DEMO_BOARDS gives times, the boards of the schedule plugged in now.
#include "platform/serial_ports.hpp"
#include "station_boards.hpp"

namespace {

constexpr const char* ADAPTER_DESCRIPTION = "CP2102 USB to UART Bridge Controller";

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    std::vector<PortInfo> ports;
    for (const std::string& device : boards_on_schedule() ? boards_plugged_now() : plug_in_fresh_boards()) ports.push_back({device, ADAPTER_DESCRIPTION});
    return ports;
}
