#include "flasher/protocol/reply_delays.hpp"

#include <algorithm>

namespace esprom {
namespace {

// A reply is waited for this many times as long as the latest ones took.
constexpr int MARGIN_FACTOR = 3;

}  // namespace

void ReplyDelays::seen(std::chrono::microseconds late) {
    recent_[count_ % KEPT] = std::max(late, std::chrono::microseconds{0});
    ++count_;
}

std::chrono::microseconds ReplyDelays::margin(std::chrono::microseconds floor, std::chrono::microseconds unseen) const {
    if (count_ == 0) return unseen;
    const auto kept = recent_.begin() + static_cast<std::ptrdiff_t>(std::min(count_, KEPT));
    return std::max(floor, MARGIN_FACTOR * *std::max_element(recent_.begin(), kept));
}

}  // namespace esprom
