// The station's test source of port signs. FAKE_PORT_SIGNALS: how many signs
// it gives, one at each wait (each followed by a listing of FAKE_PORTS),
// before it closes; unset or 0: it is closed from the start.
#include "fake_settings.hpp"
#include "platform/port_events.hpp"

#include <cstdlib>

struct PortEvents::State {
    long left = 0;
};

PortEvents::PortEvents() : state_(std::make_unique<State>()) {
    state_->left = std::atol(fake_setting("FAKE_PORT_SIGNALS").value_or("0").c_str());
}

PortEvents::~PortEvents() = default;

PortSignal PortEvents::wait(std::chrono::milliseconds) {
    if (state_->left <= 0) return PortSignal::closed;
    --state_->left;
    return PortSignal::changed;
}

std::vector<std::string> PortEvents::take_removed() { return {}; }
