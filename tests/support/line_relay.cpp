/*
 * Sits between a program and the simulated chip's port as a pseudo-terminal, passing bytes both
 * ways while it spoils chosen commands or replies. One thread in run() polls both ends, cuts each
 * stream into SLIP frames, and lets program_frame or chip_frame decide what enters the two
 * outgoing queues. The first counts commands and damages them; the second matches replies to
 * commands and loses or holds them. Bytes outside frames pass through in order, and a frame goes
 * on only once its closing END has arrived. The queues are locals of run(), so they need no lock.
 */
#include "support/line_relay.hpp"

#include "simulator/slip_codec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <optional>
#include <map>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using simchip::slip::END;
using simchip::slip::ESC;
using simchip::slip::ESC_END;
using simchip::slip::ESC_ESC;
constexpr std::uint8_t REQUEST = 0x00;
constexpr std::uint8_t RESPONSE = 0x01;
constexpr std::uint8_t FLASH_BEGIN = 0x02;
constexpr std::uint8_t FLASH_DATA = 0x03;
constexpr std::uint8_t FLASH_DEFL_BEGIN = 0x10;
constexpr std::uint8_t FLASH_DEFL_DATA = 0x11;
constexpr std::size_t HEADER = 8;
constexpr std::size_t DATA_FIELDS = 16;  // size, sequence and two zero words before a packet's data
constexpr auto STEP = 20ms;
constexpr auto NOBODY_ON_THE_PORT = 10ms;

void make_raw(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) throw std::runtime_error("tcgetattr");
    ::cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) throw std::runtime_error("tcsetattr");
}

Bytes unescaped(const Bytes& wire) {
    Bytes raw;
    // The loop skips the END at both ends. An ESC right before the closing END has no partner and
    // is kept as it is; after any other ESC, an unknown code stands for itself.
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
        if (wire[i] == ESC && i + 2 < wire.size()) {
            ++i;
            raw.push_back(wire[i] == ESC_END ? END : wire[i] == ESC_ESC ? ESC : wire[i]);
        } else {
            raw.push_back(wire[i]);
        }
    }
    return raw;
}

// Cuts a byte stream into SLIP frames (their wire form, both ends included)
// and the bytes between them.
class FrameCutter {
public:
    template <typename Loose, typename Frame>
    void feed(std::uint8_t byte, Loose&& loose, Frame&& frame) {
        if (!inside_) {
            if (byte == END) {
                inside_ = true;
                frame_ = {END};
            } else {
                loose(byte);
            }
            return;
        }
        frame_.push_back(byte);
        if (byte != END) return;
        // The first END goes on as a loose byte, so no byte is lost while the cutter falls back
        // into step after a stray END.
        if (frame_.size() == 2) {  // two ends in a row: the second one starts the frame
            loose(END);
            frame_ = {END};
            return;
        }
        frame(frame_);
        frame_.clear();
        inside_ = false;
    }

private:
    bool inside_ = false;
    Bytes frame_;
};

// Writes what it can of `pending` to `fd` without waiting.
void write_some(int fd, Bytes& pending) {
    if (pending.empty()) return;
    const ssize_t written = ::write(fd, pending.data(), pending.size());
    // A short write leaves the rest queued, and a full or failing descriptor leaves everything for
    // the next round.
    if (written > 0) pending.erase(pending.begin(), pending.begin() + written);
}

}  // namespace

LineRelay::LineRelay(const std::string& chip_port, LineFault fault) : fault_(fault) {
    chip_side_ = ::open(chip_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (chip_side_ < 0) throw std::runtime_error("cannot open " + chip_port);
    make_raw(chip_side_);
    program_side_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (program_side_ < 0 || ::grantpt(program_side_) != 0 || ::unlockpt(program_side_) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    std::array<char, 128> name{};
    if (::ptsname_r(program_side_, name.data(), name.size()) != 0) throw std::runtime_error("ptsname_r");
    device_ = name.data();
    // Raw from the start, so that nothing the chip sends is echoed back to it;
    // the settings stay with the pair once this end is closed.
    const int slave = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open " + device_);
    make_raw(slave);
    ::close(slave);
    // Started last, because run() uses both descriptors from its first round.
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

LineRelay::~LineRelay() {
    thread_.request_stop();
    // The thread must be gone before the descriptors close, or it would go on using closed numbers
    // that another open may have taken over.
    if (thread_.joinable()) thread_.join();
    ::close(program_side_);
    ::close(chip_side_);
}

void LineRelay::run(const std::stop_token& stop) {
    FrameCutter from_program;
    FrameCutter from_chip;
    Bytes to_chip;
    Bytes to_program;
    // While this lies in the future, everything for the program waits in to_program, not the held
    // reply alone, so the order is kept.
    Clock::time_point held_until{};
    unsigned data_packets = 0;
    std::map<std::uint8_t, unsigned> commands;
    std::map<std::uint8_t, unsigned> replies;
    // The data packets since the last begin, by sequence number: when their
    // reply reached the program (nothing while it has not, or never will).
    std::map<std::uint32_t, std::optional<Clock::time_point>> answered;
    std::deque<std::uint32_t> awaiting_reply;  // the chip answers in order
    std::deque<std::uint32_t> aimed_words;     // the first words of the `opcode` commands not answered yet
    const auto is_data = [](const Bytes& raw) {
        return raw.size() >= HEADER && (raw[1] == FLASH_DATA || raw[1] == FLASH_DEFL_DATA);
    };
    const auto program_frame = [&](const Bytes& wire) {
        Bytes raw = unescaped(wire);
        if (raw.size() < HEADER || raw[0] != REQUEST) {
            to_chip.insert(to_chip.end(), wire.begin(), wire.end());
            return;
        }
        const std::uint8_t op = raw[1];
        const unsigned nth_of_its_kind = ++commands[op];
        if (op == fault_.opcode && raw.size() >= HEADER + 4) {
            aimed_words.push_back(raw[HEADER] | raw[HEADER + 1] << 8 | raw[HEADER + 2] << 16 |
                                  static_cast<std::uint32_t>(raw[HEADER + 3]) << 24);
        }
        if (op == FLASH_BEGIN || op == FLASH_DEFL_BEGIN) {
            // Sequence numbers are tracked per begin, so a number used again in the next write is
            // no repetition.
            answered.clear();
            ++begins_;
        }
        const bool data = is_data(raw) && raw.size() > HEADER + DATA_FIELDS;
        if (data) {
            const std::uint32_t sequence = raw[HEADER + 4] | raw[HEADER + 5] << 8 | raw[HEADER + 6] << 16 |
                                           static_cast<std::uint32_t>(raw[HEADER + 7]) << 24;
            const auto known = answered.find(sequence);
            // Counts a repetition only when the reply to the same sequence number had already
            // reached the program. A repeat after a lost reply, or while the reply is still held,
            // is not counted.
            if (known != answered.end() && known->second && *known->second <= Clock::now()) ++repeated_;
            answered[sequence] = std::nullopt;
            awaiting_reply.push_back(sequence);
        }
        bool damage = false;
        // The count runs on across begins and includes repeats. With nth 3 only the third packet
        // matches, so its repeat goes through whole.
        if (data && ++data_packets == fault_.nth) {
            if (fault_.kind == LineFault::Kind::flip_data_bit) {
                raw[HEADER + DATA_FIELDS] ^= 0x01;
                damage = true;
            } else if (fault_.kind == LineFault::Kind::flip_two_data_bits && raw.size() > HEADER + DATA_FIELDS + 1) {
                raw[HEADER + DATA_FIELDS] ^= 0x01;
                // Both flips hit bit 0 of their bytes, so they cancel out in an XOR over the data:
                // an XOR checksum cannot see this damage.
                raw[HEADER + DATA_FIELDS + 1] ^= 0x01;
                damage = true;
            }
        }
        if (fault_.kind == LineFault::Kind::flip_command_bit && op == fault_.opcode && nth_of_its_kind == fault_.nth &&
            raw.size() > HEADER + fault_.byte) {
            raw[HEADER + fault_.byte] ^= static_cast<std::uint8_t>(1u << fault_.bit);
            damage = true;
        }
        if (damage) {
            // Encoded anew because a flipped byte may now need escaping, or no longer need it:
            // 0xC1 becomes 0xC0, which is SLIP's END. Undamaged frames keep their original wire
            // form.
            const Bytes damaged = simchip::slip::encode(raw);
            to_chip.insert(to_chip.end(), damaged.begin(), damaged.end());
            fault_happened_ = true;
            return;
        }
        to_chip.insert(to_chip.end(), wire.begin(), wire.end());
    };
    const auto chip_frame = [&](const Bytes& wire) {
        const Bytes raw = unescaped(wire);
        const bool response = raw.size() >= HEADER && raw[0] == RESPONSE;
        std::optional<std::uint32_t> answers;  // the data packet this reply answers
        // The front entries are taken off before a reply can be dropped below; otherwise the next
        // reply would be matched to the wrong packet.
        if (response && is_data(raw) && !awaiting_reply.empty()) {
            answers = awaiting_reply.front();
            awaiting_reply.pop_front();
        }
        std::optional<std::uint32_t> word;  // of the command this reply answers, when aimed at
        if (response && raw[1] == fault_.opcode && !aimed_words.empty()) {
            word = aimed_words.front();
            aimed_words.pop_front();
        }
        // With first_word set, replies to commands with another first word do not advance the
        // count, so nth refers to matching ones only.
        const bool counted = response && (!fault_.first_word || word == fault_.first_word);
        const unsigned nth_reply = counted ? ++replies[raw[1]] : 0;
        // lose_reply hits a run of replies, hold_reply a single one: nth 2 and count 3 lose
        // replies 2, 3 and 4, while hold_reply with nth 2 holds only the second.
        const bool aimed = counted && raw[1] == fault_.opcode && nth_reply >= fault_.nth &&
                           nth_reply < fault_.nth + (fault_.kind == LineFault::Kind::lose_reply ? fault_.count : 1);
        if (aimed && fault_.kind == LineFault::Kind::lose_reply) {
            fault_happened_ = true;
            return;
        }
        if (aimed && fault_.kind == LineFault::Kind::hold_reply) {
            held_until = Clock::now() + fault_.hold;
            fault_happened_ = true;
        }
        // Records when the program can first see the reply, so held_until must be set before this.
        // A lost reply returned above and stays unanswered. A begin sent meanwhile may have
        // cleared the entry, hence the check.
        if (answers && answered.contains(*answers)) answered[*answers] = std::max(Clock::now(), held_until);
        to_program.insert(to_program.end(), wire.begin(), wire.end());
    };
    std::array<std::uint8_t, 4096> buffer{};
    while (!stop.stop_requested()) {
        const bool release = Clock::now() >= held_until;
        // POLLOUT is asked for only when something may be written; a writable descriptor would
        // otherwise end every poll() at once and keep the loop spinning.
        std::array<pollfd, 2> fds = {{{program_side_, static_cast<short>(POLLIN | (release && !to_program.empty() ? POLLOUT : 0)), 0},
                                      {chip_side_, static_cast<short>(POLLIN | (to_chip.empty() ? 0 : POLLOUT)), 0}}};
        if (::poll(fds.data(), fds.size(), static_cast<int>(STEP.count())) < 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = ::read(program_side_, buffer.data(), buffer.size());
            for (ssize_t i = 0; i < got; ++i)
                from_program.feed(buffer[i], [&](std::uint8_t byte) { to_chip.push_back(byte); }, program_frame);
        } else if ((fds[0].revents & POLLHUP) != 0) {
            // No program holds the port (between two openings): the master
            // reports it until one does.
            std::this_thread::sleep_for(NOBODY_ON_THE_PORT);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t got = ::read(chip_side_, buffer.data(), buffer.size());
            for (ssize_t i = 0; i < got; ++i)
                from_chip.feed(buffer[i], [&](std::uint8_t byte) { to_program.push_back(byte); }, chip_frame);
        } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            std::this_thread::sleep_for(NOBODY_ON_THE_PORT);  // the chip is gone
        }
        // Tried every round whatever poll() reported, so bytes queued just now can leave at once;
        // both descriptors are non-blocking. Only the way to the program is ever held.
        write_some(chip_side_, to_chip);
        if (Clock::now() >= held_until) write_some(program_side_, to_program);
    }
}

}  // namespace testsupport
