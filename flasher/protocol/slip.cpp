/*
 * Wraps packets for the wire and recovers frames from incoming bytes. The decoder is a state
 * machine: one C0 opens a frame, the next closes it, and the bytes between are unescaped into
 * frame_. A damaged frame is skipped up to its closing C0, where it is counted instead of
 * returned.
 */
#include "flasher/protocol/slip.hpp"

#include <utility>

namespace esprom {

std::vector<std::uint8_t> slip_encode(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> wire;
    // Room for both ENDs and a few escapes; more of them only cost a reallocation.
    wire.reserve(packet.size() + packet.size() / 32 + 2);
    wire.push_back(SLIP_END);
    for (const std::uint8_t byte : packet) {
        if (byte == SLIP_END) {
            wire.push_back(SLIP_ESC);
            wire.push_back(SLIP_ESC_END);
        } else if (byte == SLIP_ESC) {
            wire.push_back(SLIP_ESC);
            wire.push_back(SLIP_ESC_ESC);
        } else {
            wire.push_back(byte);
        }
    }
    wire.push_back(SLIP_END);
    return wire;
}

std::optional<std::vector<std::uint8_t>> SlipDecoder::feed(std::uint8_t byte) {
    if (state_ == State::outside) {
        if (byte == SLIP_END) {
            state_ = State::inside;
            frame_.clear();
            corrupt_ = false;
        } else {
            // Drops the older half at once, rather than shifting a full buffer at every byte.
            if (outside_.size() >= MAX_TEXT) outside_.erase(0, MAX_TEXT / 2);
            outside_ += static_cast<char>(byte);
            ++bytes_outside_;
        }
        return std::nullopt;
    }
    if (byte == SLIP_END) {
        // An empty frame carries nothing: the C0 opens the next one instead.
        if (frame_.empty() && !corrupt_) return std::nullopt;
        // A C0 right after a DB finds the state still escaped: a cut-off escape is damage too.
        const bool good = !corrupt_ && state_ == State::inside;
        state_ = State::outside;
        corrupt_ = false;
        if (!good) {
            ++dropped_;
            frame_.clear();
            return std::nullopt;
        }
        return std::exchange(frame_, {});
    }
    if (corrupt_) return std::nullopt;
    if (state_ == State::escaped) {
        state_ = State::inside;
        if (byte == SLIP_ESC_END) byte = SLIP_END;
        else if (byte == SLIP_ESC_ESC) byte = SLIP_ESC;
        else {
            corrupt_ = true;
            return std::nullopt;
        }
    } else if (byte == SLIP_ESC) {
        state_ = State::escaped;
        return std::nullopt;
    }
    if (frame_.size() >= MAX_FRAME) {
        // Keeps the closing C0 from taking the emptied frame for one that carried nothing.
        corrupt_ = true;
        frame_.clear();
        return std::nullopt;
    }
    frame_.push_back(byte);
    return std::nullopt;
}

}  // namespace esprom
