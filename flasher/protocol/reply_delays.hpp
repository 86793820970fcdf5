// How late the chip's replies have come lately, beyond their time on the
// line: what a reply's wait allows the line, so that a lost reply costs a
// short wait on a quick line and a line seen slow (an adapter that holds
// replies, a relay, a chip whose serial port is slower than its speed) is
// still given the time it takes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace esprom {

class ReplyDelays {
public:
    // A reply that came `late` past its time on the line.
    void seen(std::chrono::microseconds late);
    // Several times the largest delay seen lately, never under `floor`;
    // `unseen` while none was seen.
    std::chrono::microseconds margin(std::chrono::microseconds floor, std::chrono::microseconds unseen) const;

private:
    static constexpr std::size_t KEPT = 8;
    std::array<std::chrono::microseconds, KEPT> recent_{};
    std::size_t count_ = 0;
};

}  // namespace esprom
