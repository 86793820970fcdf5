// SLIP framing of the ROM loader's packets, both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace esprom {

inline constexpr std::uint8_t SLIP_END = 0xC0;
inline constexpr std::uint8_t SLIP_ESC = 0xDB;
inline constexpr std::uint8_t SLIP_ESC_END = 0xDC;
inline constexpr std::uint8_t SLIP_ESC_ESC = 0xDD;

// The packet as it goes on the wire: C0, the escaped bytes, C0.
std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet);

// Cuts frames out of a byte stream. Bytes outside a frame (boot text, noise)
// are kept aside as text; a frame with a bad escape is dropped.
class SlipDecoder {
public:
    // Feeds one byte; gives a complete, well-formed frame when this byte ends one.
    std::optional<std::vector<std::uint8_t>> feed(std::uint8_t byte);

    // The most recent bytes seen outside frames (bounded), e.g. the chip's boot text.
    const std::string& text_outside_frames() const { return outside_; }

    // How many frames were dropped for a bad escape or an excessive length.
    std::size_t dropped_frames() const { return dropped_; }

    // How many bytes were seen outside frames, ever.
    std::size_t bytes_outside() const { return bytes_outside_; }

private:
    enum class State { outside, inside, escaped };
    static constexpr std::size_t MAX_FRAME = 64 * 1024 + 64;
    static constexpr std::size_t MAX_TEXT = 4096;

    State state_ = State::outside;
    bool corrupt_ = false;
    std::vector<std::uint8_t> frame_;
    std::string outside_;
    std::size_t dropped_ = 0;
    std::size_t bytes_outside_ = 0;
};

}  // namespace esprom
