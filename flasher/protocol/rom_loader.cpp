/*
 * Builds command packets, reads the frames that come back as replies, and runs the cycle of
 * sending, waiting and retrying. command() sends through send(), then receive() reads the line
 * into pending_, feeds decoder_ byte by byte and parses each finished frame. Bytes after a matched
 * reply stay in pending_ for the next receive(), and half a frame stays in decoder_, so both must
 * be reset together when input is dropped.
 */
#include "flasher/protocol/rom_loader.hpp"

#include "flasher/flash_error.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace esprom {
namespace {

constexpr std::uint8_t REQUEST_DIRECTION = 0x00;
constexpr std::uint8_t REPLY_DIRECTION = 0x01;
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;
constexpr std::size_t READ_BUFFER = 4096;
// Before a command is sent again, late replies to the last one are let in and dropped.
constexpr std::chrono::milliseconds DRAIN_QUIET{20};
// Ends a drain on a line that never falls quiet, such as a chip that keeps printing.
constexpr std::chrono::milliseconds DRAIN_LIMIT{500};

// Little-endian; the caller must pass at least four bytes. Each byte is widened before its shift,
// so a high top byte never lands in an int's sign bit.
std::uint32_t read_word(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

}  // namespace

void append_words(std::vector<std::uint8_t>& out, std::initializer_list<std::uint32_t> words) {
    for (const std::uint32_t word : words) {
        // The cast keeps the low 8 bits: 0x12345678 goes out as 78 56 34 12.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
}

std::vector<std::uint8_t> command_packet(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    // The size field has 16 bits, low byte first, so data must stay under 65536 bytes: 0x1004
    // bytes give 04 10.
    std::vector<std::uint8_t> packet = {REQUEST_DIRECTION, op, static_cast<std::uint8_t>(data.size()),
                                        static_cast<std::uint8_t>(data.size() >> 8)};
    append_words(packet, {checksum});
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

std::optional<Reply> parse_reply(std::span<const std::uint8_t> frame) {
    // At least 12 bytes: this lets the header be indexed below, and Reply's status() and error()
    // count back from the end of the data.
    if (frame.size() < HEADER_LENGTH + STATUS_LENGTH || frame[0] != REPLY_DIRECTION) return std::nullopt;
    const std::size_t size = frame[2] | std::size_t(frame[3]) << 8;
    if (size != frame.size() - HEADER_LENGTH) return std::nullopt;
    Reply reply;
    reply.opcode = frame[1];
    reply.value = read_word(frame.subspan(4, 4));
    reply.data.assign(frame.begin() + HEADER_LENGTH, frame.end());
    return reply;
}

// Looser than parse_reply(): it would also take a frame with four status bytes and read the third
// as the status. So receive() tries it only on frames parse_reply() has refused.
std::optional<TwoStatusReply> parse_two_status_reply(std::span<const std::uint8_t> frame) {
    constexpr std::size_t TWO_STATUS_BYTES = 2;
    if (frame.size() < HEADER_LENGTH + TWO_STATUS_BYTES || frame[0] != REPLY_DIRECTION) return std::nullopt;
    const std::size_t size = frame[2] | std::size_t(frame[3]) << 8;
    if (size != frame.size() - HEADER_LENGTH) return std::nullopt;
    return TwoStatusReply{frame[1], read_word(frame.subspan(4, 4)), frame[frame.size() - TWO_STATUS_BYTES]};
}

// An empty block gives the seed, 0xEF; the bytes 01 02 give 0xEF ^ 0x01 ^ 0x02 = 0xEC.
std::uint8_t block_checksum(std::span<const std::uint8_t> block) {
    std::uint8_t checksum = CHECKSUM_SEED;
    for (const std::uint8_t byte : block) checksum ^= byte;
    return checksum;
}

std::string rom_error_text(std::uint8_t code) {
    std::array<char, 8> number{};
    std::snprintf(number.data(), number.size(), "0x%02X", code);
    const std::string in_brackets = std::string(" (code ") + number.data() + ")";
    switch (code) {
        case 0x05: return "commande refusée, paramètres ou longueur invalides" + in_brackets;
        case 0x06: return "opération impossible" + in_brackets;
        case ROM_BAD_CHECKSUM: return "données reçues abîmées, somme de contrôle incorrecte" + in_brackets;
        case 0x08: return "erreur d'écriture dans la mémoire flash" + in_brackets;
        case 0x09: return "erreur de lecture de la mémoire flash" + in_brackets;
        case 0x0A: return "longueur de lecture invalide" + in_brackets;
        case 0x0B: return "erreur de décompression" + in_brackets;
        case ROM_STREAM_ERROR: return "données décompressées incorrectes" + in_brackets;
        default: return "erreur inconnue" + in_brackets;
    }
}

void RomLoader::send(std::uint8_t op, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    trace_.sent(op, data, checksum);
    line_.write(slip_encode(command_packet(op, data, checksum)));
}

void RomLoader::reset_input() {
    // A new decoder also loses the text kept from outside frames and restarts its counters: read
    // text_outside_frames() before this.
    decoder_ = SlipDecoder{};
    pending_.clear();
    pending_at_ = 0;
    line_.discard_input();
}

Received RomLoader::receive(std::uint8_t op, std::chrono::microseconds timeout) {
    // One deadline for the whole call, so stray text and replies to other commands do not lengthen
    // the wait. Bytes already pending are decoded even when it has passed.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;  // bytes outside frames, for the trace
    for (;;) {
        while (pending_at_ < pending_.size()) {
            const std::uint8_t byte = pending_[pending_at_++];
            // feed() gives nothing both in the middle of a frame and for a dropped one; comparing
            // the counters before and after tells the cases apart.
            const std::size_t dropped = decoder_.dropped_frames();
            const std::size_t outside = decoder_.bytes_outside();
            auto frame = decoder_.feed(byte);
            if (decoder_.bytes_outside() != outside && trace_.enabled()) text += static_cast<char>(byte);
            if (!frame) {
                if (decoder_.dropped_frames() != dropped) {
                    trace_.text(text);
                    trace_.event("damaged frame dropped");
                    return {Outcome::garbled, std::nullopt};
                }
                continue;
            }
            // Text goes to the trace before the frame that followed it, which keeps the order of
            // arrival.
            trace_.text(std::exchange(text, {}));
            auto reply = parse_reply(*frame);
            if (!reply) {
                // Overwritten by each unreadable frame, with nothing when the frame does not fit
                // this form either.
                two_status_reply_ = parse_two_status_reply(*frame);
                trace_.event("unreadable frame of " + std::to_string(frame->size()) + " bytes");
                return {Outcome::garbled, std::nullopt};
            }
            trace_.received(*reply);
            // The opcode is the only match: a late reply to an earlier send of the same command
            // would pass for this one's, hence the drains in command().
            if (reply->opcode == op) return {Outcome::reply, std::move(reply)};
        }
        trace_.text(std::exchange(text, {}));
        // Stretched to serve as the read's buffer, then cut back to the bytes received, since the
        // loop above takes size() as the end of real input.
        pending_.resize(READ_BUFFER);
        pending_at_ = 0;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        const std::size_t count = left.count() > 0 ? line_.read(pending_, left) : 0;
        pending_.resize(count);
        if (count == 0) return {Outcome::timeout, std::nullopt};
    }
}

void RomLoader::drain() {
    const auto give_up = std::chrono::steady_clock::now() + DRAIN_LIMIT;
    std::array<std::uint8_t, READ_BUFFER> sink{};
    while (std::chrono::steady_clock::now() < give_up && line_.read(sink, DRAIN_QUIET) > 0) {
    }
    // Half a frame left in the decoder would take the next reply's opening C0 for its own end, and
    // that reply would be lost.
    decoder_ = SlipDecoder{};
    pending_.clear();
    pending_at_ = 0;
}

Reply RomLoader::command(std::uint8_t op, std::span<const std::uint8_t> data, const CommandRules& rules,
                         const std::string& what, std::uint32_t checksum) {
    std::string last_problem = "la carte ne répond pas";
    // Chooses the exception thrown at the end: run_session() answers a LinkError by trying a lower
    // speed, so one chip error other than a bad checksum clears this for good.
    bool line_to_blame = true;
    auto wait = rules.timeout;
    bool timed_out = false;
    for (int attempt = 0; attempt < rules.attempts; ++attempt) {
        if (attempt > 0) trace_.event("retry " + command_name(op) + ", attempt " + std::to_string(attempt + 1));
        send(op, data, checksum);
        const Received received = receive(op, wait);
        if (received.outcome == Outcome::timeout) {
            trace_.event("time-out " + command_name(op) + " after " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + " ms");
            timed_out = true;
            // With a timeout of 100 ms and a longest of 350 ms, the waits after successive
            // time-outs are 100, 200, 350, 350. A longest of 0 never passes the test.
            if (rules.longest > wait) wait = std::min(2 * wait, rules.longest);
        }
        // Errors are sorted out first, so `acceptable` is asked only about replies that report
        // success.
        if (received.outcome == Outcome::reply && received.reply->status() != 0) {
            const std::uint8_t code = received.reply->error();
            last_problem = "la carte signale une erreur : " + rom_error_text(code);
            // Data that reached the chip damaged is the line's fault; any other error is the chip's.
            line_to_blame = line_to_blame && code == ROM_BAD_CHECKSUM;
        } else if (received.outcome == Outcome::reply && rules.acceptable && !rules.acceptable(*received.reply)) {
            last_problem = "réponse de la carte illisible";
        } else if (received.outcome == Outcome::reply) {
            // The reply to a copy sent before, late, may follow: it is not
            // to be taken for the next command's.
            if (timed_out) drain();
            return *received.reply;
        } else if (received.outcome == Outcome::garbled) {
            last_problem = "réponse de la carte illisible";
        } else {
            last_problem = "la carte ne répond plus";
        }
        // Also done after the last attempt, so that a caller that catches the exception and goes
        // on does not meet this command's leftovers.
        drain();
    }
    // The message tells the last attempt's problem, while the exception's type weighs all
    // attempts.
    const std::string message = what + " : " + last_problem + ".";
    if (line_to_blame) throw LinkError(message);
    throw FlashError(message);
}

}  // namespace esprom
