// One data block of a download on the line, and its repair in place. The
// loader checks a block's sequence number first (not the one it expects:
// 05, nothing moves), then moves its expected number on, then checks the
// data (damaged: 07, not written, its write position unmoved). So a block
// refused as damaged goes again under the next number and lands where it
// belonged; a block whose reply never came is settled by sending it again
// under the same number: 00, it had never arrived and is now written; 05,
// it was taken or refused as damaged, which the chip's MD5 of the block's
// bytes tells apart for a raw block. Replies are matched by opcode alone:
// every copy sent may still be answered, so they are counted, and one
// block's reply is never taken for the next one's.
#include "flasher/protocol/stages.hpp"

#include "flasher/files/md5.hpp"

#include <algorithm>

namespace esprom {
namespace {

using namespace stage;

// After the first reply to a block sent again, the replies to its other
// copies follow at once when they come at all (the line keeps their order):
// this long past the copy's own time on the line.
constexpr auto FOLLOWING_REPLY = 100ms;
// A block sent again whose reply is lost too: its replies are waited for this
// long more, as a line that holds replies back (seen up to 8 s) gives them,
// before the chip is asked whether it still answers.
constexpr auto HELD_LINE = 5s;

}  // namespace

void Session::send_block(const Block& block, std::uint32_t sequence) {
    std::vector<std::uint8_t> data;
    data.reserve(DATA_HEADER + block.bytes.size());
    append_words(data, {static_cast<std::uint32_t>(block.bytes.size()), sequence, 0, 0});
    data.insert(data.end(), block.bytes.begin(), block.bytes.end());
    loader_.send(block.op, data, block_checksum(block.bytes));
    sent_ += block.counted;
}

Session::Answer Session::read_answer(std::uint8_t op, std::chrono::microseconds timeout) {
    const Received received = loader_.receive(op, timeout);
    if (received.outcome == Outcome::timeout) return {BlockAnswer::reply_lost};
    if (received.outcome == Outcome::garbled) return {BlockAnswer::reply_damaged};
    // Success is the status byte alone: the error byte then holds whatever the loader left there.
    if (received.reply->status() == 0) return {BlockAnswer::written};
    const std::uint8_t code = received.reply->error();
    // Replies carry no checksum: a failure the loader never gives is a reply the line changed.
    if (received.reply->status() != ROM_FAILED || code < ROM_INVALID || code > ROM_STREAM_ERROR) {
        trace_.event("damaged reply to " + command_name(op));
        return {BlockAnswer::reply_damaged};
    }
    trace_.event(command_name(op) + " refused: " + rom_error_text(code));
    if (code == ROM_BAD_CHECKSUM) return {BlockAnswer::damaged, code};
    if (code == ROM_INVALID) return {BlockAnswer::out_of_place, code};
    const bool not_inflated = code == ROM_INFLATE_ERROR || code == ROM_STREAM_ERROR;
    if (op == opcode::FLASH_DEFL_DATA && not_inflated) return {BlockAnswer::not_inflated, code};
    return {BlockAnswer::chip_error, code};
}

std::optional<Session::Answer> Session::deliver(const Block& block, std::uint32_t& sequence, std::uint32_t last_sequence) {
    const std::string where = " at " + hex_address(block.address);
    const auto wire = wire_time(2 * (DATA_HEADER + block.bytes.size() + HEADER_LENGTH + 2), baud_);
    for (int repairs = 0;; ++repairs) {
        if (sequence > last_sequence) {
            trace_.event("no sequence number left for the block" + where);
            return Answer{BlockAnswer::damaged, ROM_BAD_CHECKSUM};
        }
        // The line's time and the chip's work, and a margin over how late
        // the blocks' replies came lately.
        const auto margin = block_delays_.margin(LEAST_BLOCK_MARGIN, settings_.data_reply_timeout);
        const auto wait = block.timeout + margin;
        send_block(block, sequence);
        const auto sent = Clock::now();
        const auto seen = [&] {
            block_delays_.seen(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent) - wire);
        };
        Answer answer = read_answer(block.op, wait);
        // A late reply to a copy of the block before: the loader refused that copy.
        while (answer.kind == BlockAnswer::out_of_place && stray_replies_ > 0) {
            --stray_replies_;
            trace_.event("a late reply to a copy of the block before, dropped");
            answer = read_answer(block.op, wait);
        }
        if (answer.kind != BlockAnswer::reply_lost && answer.kind != BlockAnswer::reply_damaged) seen();
        if (answer.kind == BlockAnswer::reply_lost) {
            // A line that holds replies back may give it still: it is
            // waited for a margin more before the block is sent again.
            trace_.event("time-out " + command_name(block.op) + where + " after " + milliseconds_text(wait) +
                         ": waiting " + milliseconds_text(margin) + " more");
            answer = read_answer(block.op, margin);
            if (answer.kind != BlockAnswer::reply_lost) {
                if (answer.kind != BlockAnswer::reply_damaged) seen();
                trace_.event("late reply to " + command_name(block.op) + where);
                if (answer.kind == BlockAnswer::written) {
                    progress_.step("  Réponse de la carte arrivée en retard : écriture poursuivie.");
                    ++sequence;
                    return std::nullopt;
                }
            }
        }
        if (answer.kind == BlockAnswer::written) {
            ++sequence;
            return std::nullopt;
        }
        if (answer.kind == BlockAnswer::not_inflated || answer.kind == BlockAnswer::chip_error) return answer;
        if (repairs == RESENDS) {
            trace_.event("block" + where + " not settled after " + std::to_string(RESENDS) + " repairs");
            return answer;
        }
        if (answer.kind == BlockAnswer::damaged) {
            trace_.event("block" + where + " damaged under " + std::to_string(sequence) + ": its data again under " +
                         std::to_string(sequence + 1));
            progress_.step("  Paquet abîmé sur la liaison : renvoyé.");
            ++sequence;
            continue;
        }
        switch (answer.kind) {
            case BlockAnswer::reply_lost: progress_.step("  Réponse de la carte perdue : paquet renvoyé."); break;
            case BlockAnswer::reply_damaged:
                progress_.step("  Réponse de la carte abîmée sur la liaison : paquet renvoyé.");
                break;
            default: progress_.step("  Paquet abîmé sur la liaison : renvoyé."); break;
        }
        const Settled settled = settle(block, sequence, answer);
        if (settled == Settled::unsettled) return answer;
        ++sequence;
        if (settled == Settled::written) return std::nullopt;
        trace_.event("block" + where + " not written: its data again under " + std::to_string(sequence));
    }
}

Session::Settled Session::settle(const Block& block, std::uint32_t sequence, const Answer& first) {
    const std::string where = " at " + hex_address(block.address) + " under " + std::to_string(sequence);
    // Copies sent whose replies may still come, and the replies read.
    int owed = first.kind == BlockAnswer::reply_lost ? 1 : 0;
    std::vector<BlockAnswer> replies;
    if (first.kind == BlockAnswer::out_of_place) replies.push_back(first.kind);
    // A line slower than its speed (an adapter's buffers) is given twice its time.
    const auto following = 2 * wire_time(2 * (DATA_HEADER + block.bytes.size() + HEADER_LENGTH + 2), baud_) +
                           least_reply_delay_.value_or(0us) + FOLLOWING_REPLY;
    stray_replies_ = 0;
    // What is owed once settled may still come, before the next block's reply.
    const auto settled = [&](Settled how) {
        stray_replies_ = owed;
        return how;
    };
    const auto has = [&](BlockAnswer kind) { return std::find(replies.begin(), replies.end(), kind) != replies.end(); };
    const auto margin = block_delays_.margin(LEAST_BLOCK_MARGIN, settings_.data_reply_timeout);
    for (int round = 0; round < RESENDS; ++round) {
        trace_.event("settling the block" + where + ": sent again");
        send_block(block, sequence);
        ++owed;
        Answer reply = read_answer(block.op, block.timeout + block.work + margin);
        if (reply.kind == BlockAnswer::reply_lost) {
            // A line that holds replies back gives them late, in their order.
            trace_.event("no reply to the copy" + where + ": waiting " + milliseconds_text(HELD_LINE) + " more");
            reply = read_answer(block.op, HELD_LINE);
        }
        if (reply.kind == BlockAnswer::reply_lost) {
            if (!answers_now()) throw LinkError(block.what + " : la carte ne répond plus.");
            continue;
        }
        for (;;) {
            --owed;
            replies.push_back(reply.kind);
            // The block's own reply would have come before its copy's, and
            // never as 05: a 05 first means that it is lost for good.
            if (round == 0 && first.kind == BlockAnswer::reply_lost && reply.kind == BlockAnswer::out_of_place) owed = 0;
            if (owed == 0) break;
            reply = read_answer(block.op, following);
            if (reply.kind == BlockAnswer::reply_lost) break;
        }
        // The first copy that reached the loader got 00 or 07; every later one, 05.
        if (has(BlockAnswer::written)) {
            trace_.event("settled" + where + ": written");
            return settled(Settled::written);
        }
        if (has(BlockAnswer::damaged)) {
            trace_.event("settled" + where + ": refused as damaged");
            return settled(Settled::damaged);
        }
        if (has(BlockAnswer::not_inflated) || has(BlockAnswer::chip_error)) return settled(Settled::unsettled);
        if (!has(BlockAnswer::out_of_place)) continue;
        if (block.op == opcode::FLASH_DEFL_DATA) {
            // Its output waits for its 32 KiB chunk: taken, as is most
            // likely; the chunk's MD5 shows a piece damaged as well.
            trace_.event("settled" + where + ": taken (05)");
            return settled(Settled::written);
        }
        // Raw: the block's own bytes on the flash tell whether it was taken.
        const auto own = block.bytes.first(block.counted);
        const std::string written = md5_hex(own);
        const std::string erased = md5_hex(std::vector<std::uint8_t>(block.counted, 0xFF));
        if (written == erased) {
            trace_.event("a block of erased bytes" + where + ": its MD5 cannot tell");
            return settled(Settled::unsettled);
        }
        const std::string on_flash = chip_md5(block.address, block.counted, "Vérification d'un paquet");
        if (on_flash == written) {
            trace_.event("settled" + where + ": taken, its bytes on the flash");
            return settled(Settled::written);
        }
        if (on_flash == erased) {
            trace_.event("settled" + where + ": refused as damaged, erased bytes on the flash");
            return settled(Settled::damaged);
        }
        trace_.event("the flash" + where + " holds neither the block nor erased bytes");
        return settled(Settled::unsettled);
    }
    return settled(Settled::unsettled);
}

void Session::after_failed_block(const std::string& what) {
    // A reply still on its way arrives now and is dropped.
    loader_.drain();
    if (!answers_now()) throw LinkError(what + " : la carte ne répond plus.");
}

void Session::restart_told(const std::string& what, const Answer& answer, std::uint32_t at, std::uint32_t resume,
                           Restarts& restarts) {
    // A failure past every earlier one is new ground: the count starts again.
    restarts.count = restarts.furthest && at <= *restarts.furthest ? restarts.count + 1 : 1;
    restarts.furthest = std::max(at, restarts.furthest.value_or(at));
    const std::string where = " à " + hex_address(at);
    std::string happened;
    std::string problem;
    switch (answer.kind) {
        case BlockAnswer::reply_lost:
            happened = "Réponse de la carte perdue" + where;
            problem = "réponses de la carte perdues";
            break;
        case BlockAnswer::reply_damaged:
            happened = "Réponse de la carte abîmée sur la liaison" + where;
            problem = "réponses de la carte illisibles";
            break;
        case BlockAnswer::damaged:
        case BlockAnswer::out_of_place:
            happened = "Paquet abîmé sur la liaison" + where;
            problem = "paquets abîmés sur la liaison";
            break;
        case BlockAnswer::not_inflated:
            happened = "Paquet compressé illisible pour la carte" + where + ", sans doute abîmé sur la liaison";
            problem = "la carte signale une erreur : " + rom_error_text(answer.code);
            break;
        case BlockAnswer::chip_error:
        case BlockAnswer::written:
            happened = "La carte signale une erreur" + where + ", " + rom_error_text(answer.code);
            problem = "la carte signale une erreur : " + rom_error_text(answer.code);
            break;
    }
    if (restarts.count > RESENDS) {
        const std::string message = what + " : " + problem + ", même après " + std::to_string(RESENDS) + " reprises.";
        if (answer.kind == BlockAnswer::chip_error || answer.kind == BlockAnswer::not_inflated) throw FlashError(message);
        throw LinkError(message);
    }
    progress_.step("  " + happened + " : envoi repris à " + hex_address(resume) + ".");
    trace_.event("the run restarts with a new erase at " + hex_address(resume));
}

}  // namespace esprom
