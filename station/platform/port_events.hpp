// Signs from the system that serial ports may have appeared or gone (an
// adapter plugged in or pulled out). The station lists the ports again at each
// sign and compares; a sign may come for nothing, never too few.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

enum class PortSignal {
    changed,  // the ports may differ from the last listing
    quiet,    // nothing happened within the wait
    closed,   // no sign will ever come again (a test's or a demo's source at its end)
};

class PortEvents {
public:
    // Starts listening now: a port plugged in from here on gives a sign.
    PortEvents();
    ~PortEvents();
    PortEvents(const PortEvents&) = delete;
    PortEvents& operator=(const PortEvents&) = delete;

    // Waits at most `timeout` for a sign.
    PortSignal wait(std::chrono::milliseconds timeout);

    // The ports the system said were removed since the last call, where it
    // says so (Linux): a board pulled out and another plugged in on the same
    // port between two listings is not taken for the first. Empty elsewhere:
    // the listings tell the rest.
    std::vector<std::string> take_removed();

    struct State;

private:
    std::unique_ptr<State> state_;
};
