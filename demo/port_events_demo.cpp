// The station demo's port signs: the simulated boards are plugged and
// unplugged by the clock (DEMO_BOARDS with times), so the listing is looked
// at every fifth of a second; closed once every board of the schedule has
// been plugged and unplugged.
#include "platform/port_events.hpp"
#include "station_boards.hpp"

#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto LOOK_PERIOD = 200ms;

}  // namespace

struct PortEvents::State {};

PortEvents::PortEvents() = default;

PortEvents::~PortEvents() = default;

PortSignal PortEvents::wait(std::chrono::milliseconds timeout) {
    // Without times, the boards are those of each listing.
    if (!boards_on_schedule()) {
        std::this_thread::sleep_for(timeout);
        return PortSignal::quiet;
    }
    start_schedule_clock();
    if (schedule_over()) return PortSignal::closed;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, LOOK_PERIOD));
    return PortSignal::changed;
}

std::vector<std::string> PortEvents::take_removed() { return {}; }
