// Bytes from the chip. First the whole input goes through the SLIP decoder and
// every frame through the reply parser. Then the input plays the chip's side of
// a conversation with the ROM loader: it is cut into bursts, and each command
// the loader sends lets the next burst arrive on a fake serial line. Whatever
// comes, receive() and command() end (no real waiting: a quiet line answers
// "time ran out" at once), and every command gives a successful reply of its
// own opcode or throws FlashError.
//
// Input: byte 0 sets the line (read size, whether the port vanishes once the
// bursts are spent, attempts per command); then bursts, each a length byte
// (255: 255 bytes and the burst goes on) followed by that many bytes.
#include "flasher/flash_error.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/slip.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The decoder's bounds, as its header gives them.
constexpr std::size_t MAX_FRAME = 64 * 1024 + 64;
constexpr std::size_t MAX_TEXT = 4096;
constexpr const char* VANISHED = "Le port a disparu.";

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void decode_everything(std::span<const std::uint8_t> input) {
    esprom::SlipDecoder decoder;
    for (const std::uint8_t byte : input) {
        const auto frame = decoder.feed(byte);
        check(decoder.text_outside_frames().size() <= MAX_TEXT, "the text kept outside frames is bounded");
        if (!frame) continue;
        check(!frame->empty() && frame->size() <= MAX_FRAME, "a frame is never empty nor oversized");

        // Framed again, it comes back the same, alone.
        esprom::SlipDecoder again;
        std::optional<Bytes> back;
        for (const std::uint8_t wire : esprom::slip_encode(*frame)) {
            if (auto decoded = again.feed(wire)) {
                check(!back, "one frame in, one frame out");
                back = std::move(decoded);
            }
        }
        check(back && *back == *frame, "a frame survives encoding and decoding");
        check(again.text_outside_frames().empty() && again.dropped_frames() == 0, "an encoded frame is clean");

        const auto reply = esprom::parse_reply(*frame);
        if (!reply) continue;
        check((*frame)[0] == 0x01 && reply->opcode == (*frame)[1], "a reply keeps its direction and opcode");
        check(reply->data.size() >= esprom::STATUS_LENGTH, "a reply holds the status");
        check(frame->size() == esprom::HEADER_LENGTH + reply->data.size(), "a reply's data is the frame's rest");
        check(reply->output().size() + esprom::STATUS_LENGTH == reply->data.size(), "output is data less status");
        check(!esprom::rom_error_text(reply->error()).empty(), "every error code has words");
        (void)reply->status();
    }
}

// The chip's side of the line, served from the fuzz input.
class ChipSide final : public esprom::SerialLine {
public:
    ChipSide(std::vector<Bytes> bursts, std::size_t read_size, bool vanishes)
        : bursts_(std::move(bursts)), read_size_(read_size), vanishes_(vanishes) {}

    void write(std::span<const std::uint8_t> bytes) override {
        check(!gone_, "nothing is written after the port vanished");
        // Every write is one whole command frame.
        esprom::SlipDecoder decoder;
        std::optional<Bytes> frame;
        for (const std::uint8_t byte : bytes) {
            if (auto decoded = decoder.feed(byte)) {
                check(!frame, "one command per write");
                frame = std::move(decoded);
            }
        }
        check(frame && decoder.text_outside_frames().empty(), "a write is a framed command");
        check(frame->size() >= esprom::HEADER_LENGTH && (*frame)[0] == 0x00, "a command goes to the chip");
        const std::size_t size = (*frame)[2] | std::size_t((*frame)[3]) << 8;
        check(size == frame->size() - esprom::HEADER_LENGTH, "a command's size field is its data's length");
        last_opcode_ = (*frame)[1];
        if (next_burst_ < bursts_.size()) {
            const Bytes& burst = bursts_[next_burst_++];
            arrived_.insert(arrived_.end(), burst.begin(), burst.end());
        }
    }

    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        check(timeout.count() > 0, "a read is given time");
        check(!gone_, "nothing is read after the port vanished");
        if (read_at_ == arrived_.size()) {
            if (vanishes_ && spent()) {
                gone_ = true;
                throw esprom::FlashError(VANISHED);
            }
            return 0;  // quiet: the time ran out
        }
        const std::size_t count = std::min({buffer.size(), read_size_, arrived_.size() - read_at_});
        std::copy_n(arrived_.begin() + static_cast<std::ptrdiff_t>(read_at_), count, buffer.begin());
        read_at_ += count;
        return count;
    }

    void set_baud(unsigned) override {}
    bool set_modem_lines(bool, bool) override { return false; }
    void discard_input() override { read_at_ = arrived_.size(); }
    bool is_usb_adapter() const override { return true; }

    bool spent() const { return next_burst_ == bursts_.size() && read_at_ == arrived_.size(); }
    bool gone() const { return gone_; }
    std::uint8_t last_opcode() const { return last_opcode_; }

private:
    std::vector<Bytes> bursts_;
    std::size_t next_burst_ = 0;
    Bytes arrived_;
    std::size_t read_at_ = 0;
    std::size_t read_size_;
    bool vanishes_;
    bool gone_ = false;
    std::uint8_t last_opcode_ = 0;
};

bool is_digest(const esprom::Reply& reply) {
    const auto digest = reply.output();
    return digest.size() == 32 && std::all_of(digest.begin(), digest.end(), [](std::uint8_t c) { return std::isxdigit(c) != 0; });
}

enum class Way { sync, command, checked_digest, switch_speed };

struct Step {
    std::uint8_t op;
    Way way;
    std::size_t data_size;
};

// The commands of a session, in its order: raw blocks, then a compressed
// stream whose last piece is short.
constexpr std::array<Step, 11> SESSION = {{
    {esprom::opcode::SYNC, Way::sync, 36},
    {esprom::opcode::READ_REG, Way::command, 4},
    {esprom::opcode::CHANGE_BAUDRATE, Way::switch_speed, 8},
    {esprom::opcode::SPI_ATTACH, Way::command, 8},
    {esprom::opcode::SPI_SET_PARAMS, Way::command, 24},
    {esprom::opcode::SPI_FLASH_MD5, Way::checked_digest, 16},
    {esprom::opcode::FLASH_BEGIN, Way::command, 16},
    {esprom::opcode::FLASH_DATA, Way::command, 16 + 0x400},
    {esprom::opcode::FLASH_DEFL_BEGIN, Way::command, 16},
    {esprom::opcode::FLASH_DEFL_DATA, Way::command, 16 + 0x400},
    {esprom::opcode::FLASH_DEFL_DATA, Way::command, 16 + 1},
}};

void check_received(const esprom::Received& received, std::uint8_t op) {
    if (received.outcome == esprom::Outcome::reply) {
        check(received.reply && received.reply->opcode == op, "a reply is the awaited command's");
        check(received.reply->data.size() >= esprom::STATUS_LENGTH, "a received reply holds the status");
    } else {
        check(!received.reply, "no reply comes with a time-out or a damaged frame");
    }
}

// Runs one step; false when it ended without a reply.
bool run(esprom::RomLoader& loader, const Step& step, int attempts) {
    const Bytes data(step.data_size, 0x55);
    const std::string what = "Étape";
    try {
        switch (step.way) {
            case Way::sync: {
                loader.send(step.op, data);
                // As the connection does: replies to the same SYNC until one is good or none comes.
                for (;;) {
                    const esprom::Received received = loader.receive(step.op, 100ms);
                    check_received(received, step.op);
                    if (received.outcome == esprom::Outcome::timeout) return false;
                    if (received.outcome == esprom::Outcome::reply && received.reply->status() == 0) return true;
                }
            }
            case Way::switch_speed: {
                loader.send(step.op, data);
                const esprom::Received received = loader.receive(step.op, 3s);
                check_received(received, step.op);
                loader.reset_input();
                return received.outcome == esprom::Outcome::reply;
            }
            case Way::command:
            case Way::checked_digest: {
                const bool digest = step.way == Way::checked_digest;
                esprom::CommandRules rules{.timeout = 3s, .attempts = attempts};
                if (digest) rules.acceptable = is_digest;
                const esprom::Reply reply = loader.command(step.op, data, rules, what);
                check(reply.opcode == step.op && reply.data.size() >= esprom::STATUS_LENGTH, "the command's own reply");
                check(reply.status() == 0, "a command only returns a success");
                check(!digest || is_digest(reply), "an accepted reply passed the check");
                return true;
            }
        }
    } catch (const esprom::FlashError& error) {
        const std::string message = error.what();
        check(message.starts_with(what + " : ") || message == VANISHED, "the failure names the step");
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    decode_everything(input);
    if (input.empty()) return 0;

    constexpr std::array<std::size_t, 4> READ_SIZES = {1, 3, 16, 4096};
    const std::uint8_t settings = input[0];
    const std::size_t read_size = READ_SIZES[settings & 0x03];
    const bool vanishes = (settings & 0x04) != 0;
    const int attempts = 1 + (settings >> 3) % 3;

    std::vector<Bytes> bursts;
    for (std::size_t at = 1; at < input.size();) {
        Bytes burst;
        for (;;) {
            const std::size_t length = input[at++];
            const std::size_t taken = std::min(length, input.size() - at);
            burst.insert(burst.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + taken));
            at += taken;
            if (length != 255 || at >= input.size()) break;
        }
        bursts.push_back(std::move(burst));
    }

    ChipSide line(std::move(bursts), read_size, vanishes);
    esprom::RomLoader loader(line);
    // Each step sends at least one command, which lets a burst in, and reads
    // only what arrived: the conversation ends once the input is spent.
    const std::size_t limit = 2 * size + 16;
    for (std::size_t step = 0;; ++step) {
        check(step < limit, "the conversation ends");
        if (line.gone()) break;
        const bool answered = run(loader, SESSION[step % SESSION.size()], attempts);
        if (!answered && line.spent()) break;
    }
    return 0;
}
