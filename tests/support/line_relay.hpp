// A serial line between a program and a chip, with one fault on it: the
// program opens device(), a pseudo-terminal whose other end is relayed to the
// chip's port. The relay decodes the SLIP frames that pass and can lose the
// Nth reply to a command (and the ones after it), hold it back, damage the
// Nth data packet (FLASH_DATA or FLASH_DEFL_DATA) on its way to the chip, so
// that its checksum shows it or so that it does not, or damage one bit of the
// Nth command of a kind. Everything else passes unchanged, in order. It
// counts what a test asserts on: the begin commands it forwarded, and data
// packets sent again with a number whose reply had reached the program.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

struct LineFault {
    enum class Kind {
        none,
        lose_reply,     // the Nth reply to `opcode`, and `count - 1` more of them, never reach the program
        hold_reply,     // the Nth reply to `opcode` reaches it `hold` later (and what follows it too)
        flip_data_bit,  // one bit of the Nth data packet's data is flipped on its way to the chip
        // The same bit of the Nth data packet's first two data bytes flipped:
        // its 8-bit XOR checksum still matches, the chip takes it.
        flip_two_data_bits,
        // Bit `bit` of byte `byte` of the Nth `opcode` command's data flipped
        // on its way to the chip (a field of a command: commands carry no checksum).
        flip_command_bit,
    };
    Kind kind = Kind::none;
    std::uint8_t opcode = 0;  // lose_reply, hold_reply: the command whose reply; flip_command_bit: the command
    unsigned nth = 1;         // counted from 1, over the whole run
    unsigned count = 1;       // lose_reply: how many replies in a row
    // lose_reply, hold_reply: only the replies to `opcode` commands whose
    // first data word is this (an MD5's address, a begin's size) are counted.
    std::optional<std::uint32_t> first_word;
    std::chrono::milliseconds hold{1500};
    unsigned byte = 0;  // flip_command_bit: the byte of the command's data
    unsigned bit = 0;   // and its bit (0: lowest)
};

class LineRelay {
public:
    // Relays between a new pseudo-terminal and `chip_port`, with `fault`.
    LineRelay(const std::string& chip_port, LineFault fault);
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    // The port the program opens.
    const std::string& device() const { return device_; }

    // Whether the fault has happened on the line.
    bool fault_happened() const { return fault_happened_; }

    // Data packets the program sent with a sequence number it had already
    // used since its last FLASH_BEGIN or FLASH_DEFL_BEGIN, although that
    // number's reply had reached it (a number sent again after a reply that
    // never came, or not yet, is not counted).
    unsigned numbers_sent_again_after_their_reply() const { return repeated_; }

    // FLASH_BEGIN and FLASH_DEFL_BEGIN commands that went to the chip.
    unsigned begins() const { return begins_; }

private:
    void run(const std::stop_token& stop);

    int program_side_ = -1;  // the pseudo-terminal's master
    int chip_side_ = -1;     // the chip's port
    LineFault fault_;
    std::string device_;
    std::atomic<bool> fault_happened_{false};
    std::atomic<unsigned> repeated_{0};
    std::atomic<unsigned> begins_{0};
    std::jthread thread_;
};

}  // namespace testsupport
