// The time line of a paced serial line: when a frame from the host has fully
// arrived at the chip, and when bytes from the chip have fully reached the host.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "timing_model.hpp"

namespace simchip {

class LinePacer {
public:
    using Clock = std::chrono::steady_clock;

    // A reset: back to the boot rate, both directions idle from `now`.
    void restart(Clock::time_point now) {
        baud_ = model::BOOT_BAUD;
        received_until_ = now;
        sent_until_ = now;
    }

    void set_baud(std::uint32_t baud) { baud_ = baud; }

    // A frame from the host whose first byte was read at `first_byte`: it has
    // arrived once the previous one has and its own wire time has passed.
    Clock::time_point receive(Clock::time_point first_byte, std::size_t wire_bytes) {
        received_until_ = std::max(first_byte, received_until_) + model::wire_time(wire_bytes, baud_);
        return received_until_;
    }

    // Bytes the chip starts sending at `ready` (or when the line is free):
    // the moment their last byte reaches the host.
    Clock::time_point transmit(Clock::time_point ready, std::size_t wire_bytes) {
        sent_until_ = std::max(ready, sent_until_) + model::wire_time(wire_bytes, baud_);
        return sent_until_;
    }

private:
    std::uint32_t baud_ = model::BOOT_BAUD;
    Clock::time_point received_until_{};
    Clock::time_point sent_until_{};
};

}  // namespace simchip
