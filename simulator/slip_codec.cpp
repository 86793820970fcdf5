/*
 * Converts packets to SLIP wire bytes and cuts a received stream back into packets. encode is
 * stateless, while Decoder keeps a partial frame between feed calls, so a frame, or even an escape
 * pair, may be split across them. Each END both closes the current frame and opens the next.
 */
#include "slip_codec.hpp"

namespace simchip::slip {

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> wire;
    wire.reserve(packet.size() + packet.size() / 8 + 2);
    wire.push_back(END);
    for (const std::uint8_t byte : packet) {
        if (byte == END) {
            wire.push_back(ESC);
            wire.push_back(ESC_END);
        } else if (byte == ESC) {
            wire.push_back(ESC);
            wire.push_back(ESC_ESC);
        } else {
            wire.push_back(byte);
        }
    }
    wire.push_back(END);
    return wire;
}

std::vector<Frame> Decoder::feed(std::span<const std::uint8_t> bytes, std::int64_t mark) {
    std::vector<Frame> frames;
    for (const std::uint8_t byte : bytes) {
        if (byte == END) {
            // wire_bytes_ counts bytes as received, so the two delimiters are added here: C0 DB DC
            // C0 gives a one-byte packet with wire_bytes 2 + 2 = 4. A frame cut inside an escape
            // is not delivered.
            if (state_ == State::inside && !packet_.empty())
                frames.push_back({std::move(packet_), wire_bytes_ + 2, start_mark_});
            packet_.clear();
            wire_bytes_ = 0;
            start_mark_ = mark;
            state_ = State::inside;
            continue;
        }
        ++wire_bytes_;
        switch (state_) {
        case State::outside:
        case State::corrupt:
            break;
        case State::inside:
            if (byte == ESC)
                state_ = State::escaped;
            else
                packet_.push_back(byte);
            break;
        case State::escaped:
            if (byte == ESC_END || byte == ESC_ESC) {
                packet_.push_back(byte == ESC_END ? END : ESC);
                state_ = State::inside;
            } else {
                packet_.clear();
                // Later bytes are dropped until the next END starts a new frame.
                state_ = State::corrupt;
            }
            break;
        }
    }
    return frames;
}

void Decoder::reset() {
    state_ = State::outside;
    packet_.clear();
    wire_bytes_ = 0;
}

}  // namespace simchip::slip
