// Windows: the ports are listed again every half second (SetupAPI, in the
// listing itself). Sturdier than the device-arrival notifications, which need
// a window and its message loop, and cost the listing of a few ports.
#include "port_events.hpp"

#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto POLLING_PERIOD = 500ms;

}  // namespace

struct PortEvents::State {
    std::chrono::steady_clock::time_point next_listing = std::chrono::steady_clock::now();
};

PortEvents::PortEvents() : state_(std::make_unique<State>()) {}

PortEvents::~PortEvents() = default;

PortSignal PortEvents::wait(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (now + timeout < state_->next_listing) {
        std::this_thread::sleep_for(timeout);
        return PortSignal::quiet;
    }
    std::this_thread::sleep_until(state_->next_listing);
    state_->next_listing = std::chrono::steady_clock::now() + POLLING_PERIOD;
    return PortSignal::changed;
}

std::vector<std::string> PortEvents::take_removed() { return {}; }
