// SLIP framing as the ROM loader uses it: C0 delimits, DB escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace simchip::slip {

inline constexpr std::uint8_t END = 0xC0;
inline constexpr std::uint8_t ESC = 0xDB;
inline constexpr std::uint8_t ESC_END = 0xDC;
inline constexpr std::uint8_t ESC_ESC = 0xDD;

// C0, the packet with C0 and DB escaped, C0.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> packet);

struct Frame {
    std::vector<std::uint8_t> packet;  // unescaped content
    std::size_t wire_bytes = 0;        // length on the line, both C0 included
    std::int64_t start_mark = 0;       // mark of the bytes that held its opening C0
};

// Cuts a byte stream into frames. Bytes before the first C0 are dropped, empty
// frames carry nothing, and a frame with DB followed by anything but DC or DD
// is dropped whole.
class Decoder {
public:
    // Bytes that arrived together, tagged with a caller's mark (an arrival time).
    std::vector<Frame> feed(std::span<const std::uint8_t> bytes, std::int64_t mark);

    // Forgets any partial frame; waits for the next C0.
    void reset();

private:
    enum class State { outside, inside, escaped, corrupt };
    State state_ = State::outside;
    std::vector<std::uint8_t> packet_;
    std::size_t wire_bytes_ = 0;
    std::int64_t start_mark_ = 0;
};

}  // namespace simchip::slip
