/*
 * Tracks opens and closes of the slave through a non-blocking inotify watch, or by probing the
 * master when the watch cannot be set up. The constructor settles which of the two is used.
 * update() drains the queued events into open_count_, while pending() only peeks, so what it
 * notices is still there for the next update().
 */
#include "host_presence.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <iostream>
#include <mutex>

namespace simchip {
namespace {

bool hangs_up(int master) {
    pollfd fd{master, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLHUP) != 0;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

HostPresence::HostPresence(const std::string& slave_path)
    : events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A failed watch drops the descriptor too, so polling() covers both failures with one test.
    if (events_ && ::inotify_add_watch(events_.get(), slave_path.c_str(), IN_OPEN | IN_CLOSE) < 0) events_.reset();
    if (!events_) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            std::cerr << "simulated chip: no inotify instance to be had (fs.inotify.max_user_instances?); "
                         "polling instead, a close immediately followed by a reopen may go unnoticed\n";
        });
    }
}

HostPresence::Change HostPresence::update(int master) {
    Change change;
    if (polling()) {
        const bool now_present = !hangs_up(master);
        // Here open_count_ is just a 0 or 1 flag, and only the change from absent to present is an
        // arrival.
        change.arrivals = now_present && open_count_ == 0 ? 1 : 0;
        open_count_ = now_present ? 1 : 0;
        change.present = now_present;
        return change;
    }
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(events_.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            // Overlapping opens are one arrival: open, open, close, close gives 1, while open,
            // close, open gives 2.
            if ((event.mask & IN_OPEN) != 0 && open_count_++ == 0) ++change.arrivals;
            // hung_up() may have zeroed the count with closes still queued; below zero, the next
            // open would not count as an arrival.
            if ((event.mask & IN_CLOSE) != 0 && open_count_ > 0) --open_count_;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    change.present = open_count_ > 0;
    return change;
}

bool HostPresence::pending(int master) const { return polling() ? hangs_up(master) : readable(events_.get()); }

}  // namespace simchip
