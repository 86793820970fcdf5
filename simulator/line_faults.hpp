// A noisy line between the chip and the host: reply frames lost, damaged or
// preceded by junk, drawn from a seeded generator so a run can be replayed;
// and a command damaged on its way to the chip, where a fault says which.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "simulated_chip.hpp"

namespace simchip {

class LineFaults {
public:
    explicit LineFaults(const Faults& faults);

    // What reaches the host of one framed reply: nothing when it is lost, else
    // the frame, maybe with one byte inside changed, maybe after a few non-C0 bytes.
    std::vector<std::uint8_t> pass(std::vector<std::uint8_t> frame);

    // What reaches the chip of one command packet (header and data, unframed),
    // changed in place.
    void pass_command(std::vector<std::uint8_t>& packet);

private:
    bool draw(double probability);

    std::mt19937_64 random_;
    double lose_;
    double corrupt_;
    double noise_;
    long begin_size_damaged_at_;
    long begins_ = 0;
};

}  // namespace simchip
