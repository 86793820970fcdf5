// The demo's port listing: one USB adapter whose device is the simulated board.
#include "demo_board.hpp"
#include "platform/serial_ports.hpp"

namespace {

constexpr const char* ADAPTER_DESCRIPTION = "CP2102 USB to UART Bridge Controller";

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    simchip::SimulatedChip* board = demo_board();
    if (board == nullptr) return {};
    return {PortInfo{board->device(), ADAPTER_DESCRIPTION}};
}
