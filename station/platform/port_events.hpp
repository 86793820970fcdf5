// Signs from the system that serial ports may have appeared or gone (an
// adapter plugged in or pulled out). The station lists the ports again at each
// sign and compares; a sign may come for nothing, never too few.
#pragma once

#include <chrono>
#include <memory>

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

    struct State;

private:
    std::unique_ptr<State> state_;
};
