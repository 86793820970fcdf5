// Whether a host holds the slave side of the pseudo-terminal open.
//
// inotify reports every open and every last close of the slave in order, so a
// close immediately followed by a reopen is still seen as two sessions; the
// master's POLLHUP alone would miss it (a reopen clears it). When no inotify
// instance can be had, the master's POLLHUP is polled instead.
#pragma once

#include <string>

#include "unique_fd.hpp"

namespace simchip {

class HostPresence {
public:
    explicit HostPresence(const std::string& slave_path);

    // The descriptor to poll for open/close events, or -1 when polling.
    int event_fd() const { return events_.get(); }
    bool polling() const { return !events_; }

    struct Change {
        unsigned arrivals = 0;  // hosts that opened the slave since the last update
        bool present = false;   // a host holds the slave now
    };

    // Takes in what happened since the last call (non-blocking).
    Change update(int master);

    // Something happened since the last update (non-blocking).
    bool pending(int master) const;

    // The master reported a hang-up: no host holds the slave, whatever was counted.
    void hung_up() { open_count_ = 0; }

    bool present() const { return open_count_ > 0; }

private:
    UniqueFd events_;
    long open_count_ = 0;
};

}  // namespace simchip
