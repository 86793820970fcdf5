/*
 * Runs a ChipServer on its own thread for the object's lifetime, while the public calls go
 * straight to that server from the caller's thread.
 */
#include "simulated_chip.hpp"

#include <thread>

#include "chip_server.hpp"

namespace simchip {

struct SimulatedChip::Impl {
    // run() may start before this constructor returns, so the server must already be built:
    // members initialise in declaration order.
    explicit Impl(Config config) : server(std::move(config)), thread([this](std::stop_token stop) { server.run(stop); }) {}

    ChipServer server;
    std::jthread thread;  // declared last: stopped and joined before the server goes
};

SimulatedChip::SimulatedChip(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

// Defaulted here, where Impl is complete, as unique_ptr's deleter requires.
SimulatedChip::~SimulatedChip() = default;

const std::string& SimulatedChip::device() const { return impl_->server.device(); }

std::vector<std::uint8_t> SimulatedChip::flash() const { return impl_->server.flash(); }

Stats SimulatedChip::stats() const { return impl_->server.stats(); }

void SimulatedChip::set_modem_lines(bool dtr, bool rts) { impl_->server.set_modem_lines(dtr, rts); }

BoardState SimulatedChip::board() const { return impl_->server.board(); }

}  // namespace simchip
