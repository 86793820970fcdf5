// The ESP32 ROM loader's packets: commands out, replies in, matched by opcode.
#pragma once

#include "flasher/line/serial_line.hpp"
#include "flasher/protocol/slip.hpp"
#include "flasher/protocol/trace.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace esprom {

namespace opcode {
inline constexpr std::uint8_t FLASH_BEGIN = 0x02;
inline constexpr std::uint8_t FLASH_DATA = 0x03;
inline constexpr std::uint8_t SYNC = 0x08;
inline constexpr std::uint8_t WRITE_REG = 0x09;
inline constexpr std::uint8_t READ_REG = 0x0A;
inline constexpr std::uint8_t SPI_SET_PARAMS = 0x0B;
inline constexpr std::uint8_t SPI_ATTACH = 0x0D;
inline constexpr std::uint8_t CHANGE_BAUDRATE = 0x0F;
inline constexpr std::uint8_t SPI_FLASH_MD5 = 0x13;
inline constexpr std::uint8_t FLASH_DEFL_BEGIN = 0x10;
inline constexpr std::uint8_t FLASH_DEFL_DATA = 0x11;
inline constexpr std::uint8_t FLASH_DEFL_END = 0x12;
}  // namespace opcode

// The ROM's status takes the last four bytes of a reply's data.
inline constexpr std::size_t STATUS_LENGTH = 4;
inline constexpr std::size_t HEADER_LENGTH = 8;

struct Reply {
    std::uint8_t opcode = 0;
    std::uint32_t value = 0;          // the register, for READ_REG
    std::vector<std::uint8_t> data;   // command output, then the status bytes

    std::uint8_t status() const { return data[data.size() - STATUS_LENGTH]; }
    std::uint8_t error() const { return data[data.size() - STATUS_LENGTH + 1]; }
    std::span<const std::uint8_t> output() const { return std::span(data).first(data.size() - STATUS_LENGTH); }
};

// A command packet before framing: direction 00, opcode, size, checksum, data.
std::vector<std::uint8_t> command_packet(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum = 0);

// Reads a decoded frame as a reply: direction 01, a size field equal to the
// data's length and large enough for the status. Nothing otherwise.
std::optional<Reply> parse_reply(std::span<const std::uint8_t> frame);

// A reply whose status takes two bytes, as an ESP8266's ROM gives them.
struct TwoStatusReply {
    std::uint8_t opcode = 0;
    std::uint32_t value = 0;
    std::uint8_t status = 0;
};

// Reads a decoded frame as a reply with two status bytes. Nothing otherwise.
std::optional<TwoStatusReply> parse_two_status_reply(std::span<const std::uint8_t> frame);

// The checksum of a FLASH_DATA block: 0xEF XOR every byte.
std::uint8_t block_checksum(std::span<const std::uint8_t> block);

// Appends 32-bit little-endian words.
void append_words(std::vector<std::uint8_t>& out, std::initializer_list<std::uint32_t> words);

// French words for a ROM error code, the code itself with them:
// "erreur de lecture de la mémoire flash (code 0x09)".
std::string rom_error_text(std::uint8_t code);

// The status byte of a reply that reports an error.
inline constexpr std::uint8_t ROM_FAILED = 0x01;
// The ROM's error code for data that arrived with a wrong checksum.
inline constexpr std::uint8_t ROM_BAD_CHECKSUM = 0x07;
// A command the loader does not take (bad parameters or length, or one it lacks).
inline constexpr std::uint8_t ROM_INVALID = 0x05;
// A compressed stream the loader could not inflate.
inline constexpr std::uint8_t ROM_INFLATE_ERROR = 0x0B;
// A compressed stream that did not come out right: the loader's answer to
// the last piece of a stream one of whose pieces was damaged, checksum and all.
inline constexpr std::uint8_t ROM_STREAM_ERROR = 0x0C;

// What came back while waiting for a reply.
enum class Outcome { reply, garbled, timeout };

struct Received {
    Outcome outcome = Outcome::timeout;
    std::optional<Reply> reply;
};

// How a command is sent and its reply waited for.
struct CommandRules {
    std::chrono::microseconds timeout{0};
    int attempts = 3;
    // After a time-out, each send waits twice as long as the one before, up
    // to this (0: every send waits `timeout`): a line that holds replies
    // back is given the time it takes.
    std::chrono::microseconds longest{0};
    // A successful reply that this turns down counts as damaged.
    std::function<bool(const Reply&)> acceptable = {};
};

// Talks to the ROM loader over a serial line.
class RomLoader {
public:
    explicit RomLoader(SerialLine& line, Trace& trace = Trace::none()) : line_(line), trace_(trace) {}

    void send(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum = 0);

    // Reads until a well-formed reply with opcode `op` arrives (replies to other
    // commands are dropped), a damaged frame shows up, or the time runs out.
    Received receive(std::uint8_t op, std::chrono::microseconds timeout);

    // Sends a command and waits for its successful reply, sending it again
    // (up to `rules.attempts` times in all) when the reply is lost, damaged or
    // an error. When every attempt failed, throws LinkError if only the line
    // was to blame (replies lost or damaged, data that arrived damaged), else
    // FlashError with the chip's error; `what` names the step in the message.
    Reply command(std::uint8_t op, std::span<const std::uint8_t> data, const CommandRules& rules,
                  const std::string& what, std::uint32_t checksum = 0);

    SerialLine& line() { return line_; }
    Trace& trace() { return trace_; }

    // Text the chip printed outside packets (its boot messages).
    const std::string& text_outside_frames() const { return decoder_.text_outside_frames(); }

    // Forgets half-read input, e.g. after a change of speed.
    void reset_input();

    // The last frame receive() found unreadable, when it was a reply with two
    // status bytes (an ESP8266's): given once.
    std::optional<TwoStatusReply> take_two_status_reply() { return std::exchange(two_status_reply_, std::nullopt); }

    // Reads and drops input until the line has been quiet for a moment.
    void drain();

private:
    SerialLine& line_;
    Trace& trace_;
    SlipDecoder decoder_;
    std::vector<std::uint8_t> pending_;  // bytes read but not yet decoded
    std::size_t pending_at_ = 0;
    std::optional<TwoStatusReply> two_status_reply_;
};

}  // namespace esprom
