// A serial line between a program and a chip, with one fault on it: the
// program opens device(), a pseudo-terminal whose other end is relayed to the
// chip's port. The relay decodes the SLIP frames that pass and can lose the
// Nth reply to a command, hold it back, or flip one bit in the Nth data
// packet (FLASH_DATA or FLASH_DEFL_DATA) on its way to the chip. Everything
// else passes unchanged, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

struct LineFault {
    enum class Kind {
        none,
        lose_reply,     // the Nth reply to `opcode` never reaches the program
        hold_reply,     // the Nth reply to `opcode` reaches it `hold` later (and what follows it too)
        flip_data_bit,  // one bit of the Nth data packet's data is flipped on its way to the chip
    };
    Kind kind = Kind::none;
    std::uint8_t opcode = 0;  // lose_reply, hold_reply: the command whose reply
    unsigned nth = 1;         // counted from 1, over the whole run
    std::chrono::milliseconds hold{1500};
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
    // used since its last FLASH_BEGIN or FLASH_DEFL_BEGIN.
    unsigned repeated_sequence_numbers() const { return repeated_; }

private:
    void run(const std::stop_token& stop);

    int program_side_ = -1;  // the pseudo-terminal's master
    int chip_side_ = -1;     // the chip's port
    LineFault fault_;
    std::string device_;
    std::atomic<bool> fault_happened_{false};
    std::atomic<unsigned> repeated_{0};
    std::jthread thread_;
};

}  // namespace testsupport
