/*
 * Damages traffic in both directions: pass() works on encoded replies, pass_command() on decoded
 * command packets. The random faults share one generator, so their results depend on the order of
 * calls. The command fault uses no randomness, only a count of the matching packets seen.
 */
#include "line_faults.hpp"

#include "slip_codec.hpp"

namespace simchip {
namespace {
constexpr int MAX_NOISE_BYTES = 6;
constexpr std::uint8_t FLASH_BEGIN = 0x02;
constexpr std::size_t SIZE_THIRD_BYTE = 8 + 2;  // after the header, bits 16-23 of the size
}

LineFaults::LineFaults(const Faults& faults)
    : random_(faults.seed),
      lose_(faults.lose_reply),
      corrupt_(faults.corrupt_reply),
      noise_(faults.noise),
      begin_size_damaged_at_(faults.begin_size_damaged_at) {}

void LineFaults::pass_command(std::vector<std::uint8_t>& packet) {
    if (packet.size() <= SIZE_THIRD_BYTE || packet[1] != FLASH_BEGIN) return;
    // Counting starts at 0, so 0 damages the first such packet and a negative setting none.
    // Flipping bit 16 moves the size by 65536.
    if (begins_++ == begin_size_damaged_at_) packet[SIZE_THIRD_BYTE] ^= 0x01;
}

bool LineFaults::draw(double probability) {
    return std::uniform_real_distribution<double>{0.0, 1.0}(random_) < probability;
}

std::vector<std::uint8_t> LineFaults::pass(std::vector<std::uint8_t> frame) {
    if (lose_ <= 0.0 && corrupt_ <= 0.0 && noise_ <= 0.0) return frame;
    // Every decision is drawn for every frame, so one seed gives one sequence.
    const bool lose = draw(lose_);
    const bool corrupt = draw(corrupt_);
    const bool noise = draw(noise_);
    if (lose) return {};
    // Positions 1 to size - 2 spare the first and last byte, the frame's delimiters; XOR with a
    // nonzero value guarantees a change.
    if (corrupt && frame.size() > 2) {
        const auto at = std::uniform_int_distribution<std::size_t>{1, frame.size() - 2}(random_);
        frame[at] ^= static_cast<std::uint8_t>(std::uniform_int_distribution<int>{1, 255}(random_));
    }
    if (!noise) return frame;
    std::vector<std::uint8_t> bytes;
    const int count = std::uniform_int_distribution<int>{1, MAX_NOISE_BYTES}(random_);
    for (int i = 0; i < count; ++i) {
        auto junk = static_cast<std::uint8_t>(std::uniform_int_distribution<int>{0, 254}(random_));
        // Stepping over END keeps the other 255 values equally likely: 0xBF stays, 0xC0 becomes
        // 0xC1, 254 becomes 255.
        bytes.push_back(junk >= slip::END ? static_cast<std::uint8_t>(junk + 1) : junk);
    }
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

}  // namespace simchip
