// Writing an image: the stretches that differ from the file, each erased and
// written as one zlib stream (the loader's compressed download) or in raw
// blocks. The loader takes each block's sequence number once: a block it did
// not confirm (damaged on the line, refused, or whose reply was lost or late)
// is never sent again as it is; its run starts again with a new erase, from
// a place the flash is known to hold.
#include "flasher/protocol/stages.hpp"

#include "flasher/files/md5.hpp"
#include "flasher/files/zlib_stream.hpp"

#include <algorithm>
#include <cstdio>

namespace esprom {
namespace {

using namespace stage;

constexpr std::uint32_t BLOCK_SIZE = 0x400;
constexpr std::uint32_t DATA_HEADER = 16;
// The loader inflates and programs as it goes: a piece's reply can take as
// long as erasing and writing what it expands to.
constexpr double WRITE_SECONDS_PER_MB = 40.0;
// A run restarted this many times from the same place: the line does not
// carry the conversation.
constexpr int MAX_RESTARTS = 4;
// The compressed size is shown when it is at most 19/20 of the data written.
constexpr std::uint64_t SAVING_SHOWN_DIVISOR = 20;

std::uint32_t sector_of(std::uint32_t address) { return address / SECTOR_SIZE * SECTOR_SIZE; }

std::uint32_t blocks_for(std::uint64_t bytes) { return static_cast<std::uint32_t>((bytes + BLOCK_SIZE - 1) / BLOCK_SIZE); }

std::chrono::microseconds per_mb(double seconds_per_mb, std::uint64_t bytes) {
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds_per_mb * static_cast<double>(bytes)));
}

// "21,6 s"
std::string seconds_text(Clock::duration elapsed) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f s", std::chrono::duration<double>(elapsed).count());
    std::string seconds = text.data();
    std::replace(seconds.begin(), seconds.end(), '.', ',');
    return seconds;
}

std::string milliseconds_text(std::chrono::microseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()) + " ms";
}

// "  Écrit : 1 024 Kio (compressés en 590 Kio) en 21,6 s": the compressed size
// only where it saves at least a twentieth of the line's time (a file that
// hardly compresses would show two nearly equal figures), and what a flaky
// line made the flasher send again counted apart, never in the compressed size.
std::string written_text(std::uint64_t written, std::uint64_t once, std::uint64_t sent, Clock::duration elapsed) {
    std::string text = "  Écrit : " + kib(written);
    if (once * SAVING_SHOWN_DIVISOR <= written * (SAVING_SHOWN_DIVISOR - 1)) text += " (compressés en " + kib(once) + ")";
    text += " en " + seconds_text(elapsed);
    if (sent > once) text += " ; " + kib(sent - once) + " de plus envoyés une seconde fois";
    return text;
}

}  // namespace

void Session::write(const Image& image) {
    progress_.image(image.name);
    progress_.step(image.name + " à l'adresse " + hex_address(image.offset) + " (" + group_digits(image.size) + " octets)");
    if (!image.summary.empty()) progress_.step("  " + image.summary);
    const std::vector<Run> runs = runs_to_write(image);
    std::uint64_t to_write = 0;
    for (const Run& run : runs) to_write += run.size;
    if (to_write == 0) {
        progress_.step("  Déjà à jour : rien à effacer ni à écrire.");
        verify(image);
        return;
    }
    if (to_write < image.size) {
        progress_.step("  Déjà à jour : " + kib(image.size - to_write) + " sur " + kib(image.size) + ".");
    }
    progress_.step("  Effacement et écriture de " + kib(to_write) + "...");
    ImageFile file(image);
    const auto started = Clock::now();
    progress_.start_bar(to_write);
    std::uint64_t done = 0;
    std::uint64_t sent = 0;  // data bytes that crossed the line
    std::uint64_t once = 0;  // what a line that loses nothing would have carried
    std::vector<Run> compressed;
    for (const Run& run : runs) {
        const std::uint64_t run_start = done;
        if (run.compressed && !loader_lacks_deflate_) {
            const Sent outcome = write_compressed(image, file, run, done, sent);
            if (outcome == Sent::written) {
                compressed.push_back(run);
                // Its whole chunks as one stream, the rest of it raw.
                once += run.compressed_size + (run.size - compressed_part(run.size));
                continue;
            }
            if (outcome == Sent::refused_by_loader) {
                loader_lacks_deflate_ = true;
                progress_.step("  Le chargeur de la carte ne prend pas les données compressées : écriture sans compression.");
            } else {
                progress_.step("  La carte n'a pas pu décompresser les données à " + hex_address(run.address) +
                               ", même envoyées de nouveau : cette partie est réécrite sans compression.");
            }
            done = run_start;
            progress_.advance_bar(done);
        }
        write_run(image, file, run, done);
        sent += run.size;
        once += run.size;
    }
    progress_.finish_bar();
    progress_.step(written_text(to_write, once, sent, Clock::now() - started));
    if (!compressed.empty() && !rewrite_damaged_runs(image, file, compressed)) return;
    verify(image);
}

// The stretches whose content differs from the file. Compressed, each is its
// own stream for its whole chunks, the rest raw; a stretch shorter than a
// chunk, or that does not compress (its stream would be longer), goes raw,
// and raw stretches that touch are joined into one run.
std::vector<Session::Run> Session::runs_to_write(const Image& image) {
    std::vector<Run> runs;
    for (const Stretch& stretch : image.stretches) {
        if (chip_md5(stretch.address, stretch.size, "Comparaison de " + in_quotes(image.name)) == stretch.md5) continue;
        const std::uint32_t part = compressed_part(stretch.size);
        const bool compressed = settings_.compress && !loader_lacks_deflate_ && part > 0 && stretch.compressed_size < part;
        if (!compressed && !runs.empty() && !runs.back().compressed && runs.back().end() == stretch.address) {
            runs.back().size += stretch.size;
            runs.back().md5.clear();
        } else {
            runs.push_back({stretch.address, stretch.size, stretch.md5, stretch.compressed_size, compressed});
        }
    }
    return runs;
}

void Session::write_run(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done) {
    const std::uint64_t run_start = done;
    std::vector<std::uint8_t> data(DATA_HEADER + BLOCK_SIZE);
    const auto block = std::span(data).subspan(DATA_HEADER);
    const auto data_timeout = wire_time(2 * (data.size() + HEADER_LENGTH + 2), baud_) + settings_.data_reply_timeout;
    std::uint32_t from = run.address;
    Restarts restarts;
    for (;;) {
        const std::uint32_t size = run.end() - from;
        const std::uint32_t blocks = blocks_for(size);
        // From here on the board's memory is no longer what it was, whatever the reply.
        memory_touched();
        begin_download(opcode::FLASH_BEGIN, from, size, blocks, image.name);
        std::optional<std::uint32_t> resume;
        for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
            const std::uint32_t address = from + sequence * BLOCK_SIZE;
            std::vector<std::uint8_t> header;
            append_words(header, {BLOCK_SIZE, sequence, 0, 0});
            std::copy(header.begin(), header.end(), data.begin());
            file.read(address - image.offset, block);
            // Bytes past the end of the run belong to stretches that are already right.
            const std::uint32_t in_run = std::min(BLOCK_SIZE, run.end() - address);
            std::fill(block.begin() + in_run, block.end(), 0xFF);
            const Answer answer = send_block(opcode::FLASH_DATA, data, block_checksum(block), data_timeout);
            if (answer.kind != BlockAnswer::written) {
                const std::string what = "Écriture de " + in_quotes(image.name) + " à " + hex_address(address);
                after_failed_block(what);
                // Every block the loader confirmed is written: the run goes on
                // from the sector of the first one it did not.
                resume = sector_of(address);
                restart_told(what, answer, address, *resume, restarts);
                break;
            }
            done = run_start + (address + in_run - run.address);
            progress_.advance_bar(done);
        }
        if (!resume) return;
        from = *resume;
        done = run_start + (from - run.address);
        progress_.advance_bar(done);
    }
}

Session::Sent Session::write_compressed(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done,
                                        std::uint64_t& sent) {
    const std::uint64_t run_start = done;
    // The stream under way writes [from, to): the whole chunks of what is
    // left of the run, after a restart from a place the flash holds. The
    // loader programs the chunk a stream ends in whole, with whatever its
    // buffer holds past the end of the output, over flash that is not
    // erased: the stream is never ended (cut by a flush, more pieces
    // announced than sent), and the rest of the run, under a chunk, is
    // written raw.
    std::uint32_t from = run.address;
    std::vector<std::uint8_t> data;
    bool inflate_failed = false;
    Restarts restarts;
    for (;;) {
        const std::uint32_t to = from + compressed_part(run.end() - from);
        if (to == from) break;
        // At most a stretch: compressed again here, so memory stays flat in image size.
        const std::uint32_t size = to - from;
        std::vector<std::uint8_t> bytes(size);
        file.read(from - image.offset, bytes);
        const std::vector<std::uint8_t> stream = compress_cut(bytes);
        if (from == run.address && stream.size() != run.compressed_size) {
            // Compression is deterministic: the file's bytes are no longer those measured.
            throw FlashError("La compression de " + in_quotes(image.name) + " à " + hex_address(run.address) + " donne " +
                             group_digits(stream.size()) + " octets au lieu des " + group_digits(run.compressed_size) +
                             " mesurés à la lecture du fichier : le fichier a sans doute changé pendant le "
                             "téléversement. Rien n'est écrit à cet endroit.");
        }
        const std::uint32_t pieces = blocks_for(stream.size());
        // What pieces 0..i expand to, in all: where each piece's bytes land.
        std::vector<std::uint32_t> expanded(pieces);
        Inflater inflater;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            const auto piece = std::span(stream).subspan(i * BLOCK_SIZE, std::min<std::size_t>(BLOCK_SIZE, stream.size() - i * BLOCK_SIZE));
            expanded[i] = static_cast<std::uint32_t>(inflater.feed(piece) + (i == 0 ? 0 : expanded[i - 1]));
        }
        if (inflater.finished() || inflater.total_out() != size) {
            throw FlashError("Erreur du programme : le flux compressé de " + in_quotes(image.name) + " à " +
                             hex_address(from) + " ne redonne pas le fichier ; rien n'est écrit à cet endroit.");
        }
        memory_touched();
        if (begin_download(opcode::FLASH_DEFL_BEGIN, from, size, pieces + 1, image.name)) {
            return Sent::refused_by_loader;
        }
        std::optional<std::uint32_t> resume;
        for (std::uint32_t sequence = 0; sequence < pieces; ++sequence) {
            const std::size_t at = std::size_t{sequence} * BLOCK_SIZE;
            const auto piece = std::span(stream).subspan(at, std::min<std::size_t>(BLOCK_SIZE, stream.size() - at));
            const std::uint32_t start = sequence == 0 ? 0 : expanded[sequence - 1];
            const std::uint32_t expands_to = expanded[sequence] - start;
            data.clear();
            append_words(data, {static_cast<std::uint32_t>(piece.size()), sequence, 0, 0});
            data.insert(data.end(), piece.begin(), piece.end());
            const auto timeout = wire_time(2 * (data.size() + HEADER_LENGTH + 2), baud_) +
                                 std::max(settings_.data_reply_timeout, per_mb(WRITE_SECONDS_PER_MB, expands_to));
            trace_.event("piece " + std::to_string(sequence) + ": " + std::to_string(piece.size()) +
                         " bytes expanding to " + std::to_string(expands_to) + " at " + hex_address(from + start));
            const Answer answer = send_block(opcode::FLASH_DEFL_DATA, data, block_checksum(piece), timeout);
            if (answer.kind == BlockAnswer::written) {
                sent += piece.size();
                done = run_start + (from - run.address) + expanded[sequence];
                progress_.advance_bar(done);
                continue;
            }
            if (answer.kind == BlockAnswer::not_inflated) {
                // Once, a piece damaged on the line in a way its checksum
                // missed; a fresh stream that fails too is the loader's doing.
                if (inflate_failed) {
                    trace_.event("a fresh stream failed to inflate too: the stretch goes raw");
                    return Sent::not_inflated;
                }
                inflate_failed = true;
            }
            // The piece may have been taken when its reply did not come back.
            const bool perhaps_taken = answer.kind == BlockAnswer::reply_lost || answer.kind == BlockAnswer::reply_late ||
                                       answer.kind == BlockAnswer::reply_damaged;
            const std::string what = "Écriture de " + in_quotes(image.name) + " à " + hex_address(from + start);
            after_failed_block(what);
            const std::uint32_t next = held_up_to(image, file, from, start, perhaps_taken ? expanded[sequence] : start);
            if (next == to) {
                // The whole stream was taken and written: only its last reply went astray.
                trace_.event("the whole stream is on the flash");
                sent += piece.size();
                break;
            }
            restart_told(what, answer, from + start, next, restarts);
            resume = next;
            const std::uint32_t reached = sector_of(from + start);
            if (restarts.count > 1 && reached > next) {
                // Failing again within a chunk, on a line that does not carry
                // one whole: what got through goes raw, and a stream of its
                // own follows.
                done = run_start + (next - run.address);
                write_run(image, file, {next, reached - next}, done);
                sent += reached - next;
                resume = reached;
            }
            break;
        }
        // The last piece's output ends on a chunk's end: its reply comes once that chunk is programmed.
        from = resume.value_or(to);
        done = run_start + (from - run.address);
        progress_.advance_bar(done);
    }
    if (from < run.end()) {
        // A new erase ends the stream without its end reaching the loader.
        write_run(image, file, {from, run.end() - from}, done);
        sent += run.end() - from;
    }
    return Sent::written;
}

std::uint32_t Session::held_up_to(const Image& image, ImageFile& file, std::uint32_t from, std::uint32_t output, std::uint32_t perhaps) {
    // Programmed: the whole chunks (the stream is never ended).
    const auto programmed = [](std::uint32_t inflated) { return inflated / COMPRESSED_CHUNK * COMPRESSED_CHUNK; };
    const std::uint32_t at_least = programmed(output);
    for (const std::uint32_t end : {programmed(perhaps), at_least}) {
        if (end == 0) break;
        const std::uint32_t chunk = end - COMPRESSED_CHUNK;
        std::vector<std::uint8_t> bytes(end - chunk);
        file.read(from + chunk - image.offset, bytes);
        const std::string what = "Écriture de " + in_quotes(image.name) + " à " + hex_address(from + chunk);
        if (chip_md5(from + chunk, end - chunk, what) == md5_hex(bytes)) {
            trace_.event("the flash holds the stream's output up to " + hex_address(from + end));
            return from + end;
        }
        trace_.event("the chunk at " + hex_address(from + chunk) + " is not on the flash");
        if (end == at_least) break;
    }
    return from;
}

// After a compressed image: when the chip's MD5 of the region differs, each
// compressed run whose own MD5 differs is written again raw, once. False when
// the region is already verified.
bool Session::rewrite_damaged_runs(const Image& image, ImageFile& file, const std::vector<Run>& compressed) {
    if (chip_md5(image.offset, image.size, "Vérification de " + in_quotes(image.name)) == image.md5) {
        progress_.step("  Vérification : contenu identique au fichier.");
        return false;
    }
    for (const Run& run : compressed) {
        if (chip_md5(run.address, run.size, "Vérification de " + in_quotes(image.name)) == run.md5) continue;
        write_raw_again(image, file, run,
                        "  Ce qui a été écrit compressé à " + hex_address(run.address) +
                            " ne correspond pas au fichier : cette partie est réécrite sans compression.");
    }
    return true;
}

void Session::write_raw_again(const Image& image, ImageFile& file, const Run& run, const std::string& why) {
    progress_.step(why);
    progress_.start_bar(run.size);
    std::uint64_t done = 0;
    write_run(image, file, run, done);
    progress_.finish_bar();
}

std::optional<std::uint8_t> Session::begin_download(std::uint8_t op, std::uint32_t address, std::uint32_t erase_size,
                                                    std::uint32_t blocks, const std::string& file_name) {
    const std::string what = "Effacement de " + in_quotes(file_name) + " à " + hex_address(address);
    const auto timeout = std::max(settings_.least_erase_timeout, per_mb(settings_.erase_seconds_per_mb, erase_size));
    const std::vector<std::uint8_t> data = words({erase_size, blocks, BLOCK_SIZE, address});
    std::string last_problem = "la carte ne répond pas";
    bool line_to_blame = true;
    bool reply_lost_once = false;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (attempt > 0) trace_.event("retry " + command_name(op) + ", attempt " + std::to_string(attempt + 1));
        loader_.send(op, data);
        // The erase is waited for once, with as long again for margin; past
        // the first second, the user sees that it goes on.
        const Received received = await_slow_reply(op, timeout, what);
        if (received.outcome == Outcome::timeout) {
            trace_.event("time-out " + command_name(op) + " after " + milliseconds_text(2 * timeout));
            // A chip still in its loader lost the reply: asked once more. One
            // that does not answer at all has gone (power, cable, reset).
            if (reply_lost_once || !answers_now()) {
                throw FlashError(chip_stopped("l'effacement de " + in_quotes(file_name) + " à " + hex_address(address)));
            }
            reply_lost_once = true;
            loader_.drain();
            continue;
        }
        if (received.outcome == Outcome::garbled) {
            last_problem = "réponse de la carte illisible";
        } else if (received.reply->status() == 0) {
            return std::nullopt;
        } else {
            const std::uint8_t code = received.reply->error();
            if (op == opcode::FLASH_DEFL_BEGIN && code == ROM_INVALID) return code;
            last_problem = "la carte signale une erreur : " + rom_error_text(code);
            line_to_blame = line_to_blame && code == ROM_BAD_CHECKSUM;
        }
        loader_.drain();
    }
    const std::string message = what + " : " + last_problem + ".";
    if (line_to_blame) throw LinkError(message);
    throw FlashError(message);
}

Session::Answer Session::send_block(std::uint8_t op, std::span<const std::uint8_t> data, std::uint8_t checksum,
                                    std::chrono::microseconds timeout) {
    loader_.send(op, data, checksum);
    Received received = loader_.receive(op, timeout);
    if (received.outcome == Outcome::timeout) {
        // Waited for a moment more: a late reply is taken in here, never
        // for the reply to a block of the next download.
        const auto more = std::min(timeout, settings_.data_reply_timeout);
        trace_.event("time-out " + command_name(op) + " after " + milliseconds_text(timeout) + ": waiting " +
                     milliseconds_text(more) + " more");
        received = loader_.receive(op, more);
        if (received.outcome == Outcome::timeout) {
            trace_.event("no reply to " + command_name(op) + ": the run restarts");
            return {BlockAnswer::reply_lost};
        }
        trace_.event("late reply to " + command_name(op) + ": the run restarts");
        return {BlockAnswer::reply_late};
    }
    if (received.outcome == Outcome::garbled) {
        trace_.event("damaged reply to " + command_name(op) + ": the run restarts");
        return {BlockAnswer::reply_damaged};
    }
    // Success is the status byte alone: the error byte then holds whatever the loader left there.
    if (received.reply->status() == 0) return {BlockAnswer::written};
    const std::uint8_t code = received.reply->error();
    // Replies carry no checksum: a failure the loader never gives is a reply the line changed.
    if (received.reply->status() != ROM_FAILED || code < ROM_INVALID || code > ROM_STREAM_ERROR) {
        trace_.event("damaged reply to " + command_name(op) + ": the run restarts");
        return {BlockAnswer::reply_damaged};
    }
    trace_.event(command_name(op) + " refused: " + rom_error_text(code) + "; the run restarts");
    // A block out of its place is one whose header the line damaged: its
    // checksum covers only the data.
    if (code == ROM_BAD_CHECKSUM || code == ROM_INVALID) return {BlockAnswer::damaged, code};
    const bool not_inflated = code == ROM_INFLATE_ERROR || code == ROM_STREAM_ERROR;
    if (op == opcode::FLASH_DEFL_DATA && not_inflated) return {BlockAnswer::not_inflated, code};
    return {BlockAnswer::chip_error, code};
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
        case BlockAnswer::reply_late:
            happened = "Réponse de la carte arrivée en retard" + where;
            problem = "réponses de la carte en retard";
            break;
        case BlockAnswer::reply_damaged:
            happened = "Réponse de la carte abîmée sur la liaison" + where;
            problem = "réponses de la carte illisibles";
            break;
        case BlockAnswer::damaged:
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
    if (restarts.count > MAX_RESTARTS) {
        const std::string message = what + " : " + problem + ", même après " + std::to_string(MAX_RESTARTS) + " reprises.";
        if (answer.kind == BlockAnswer::chip_error || answer.kind == BlockAnswer::not_inflated) throw FlashError(message);
        throw LinkError(message);
    }
    progress_.step("  " + happened + " : envoi repris à " + hex_address(resume) + ".");
    trace_.event("the run restarts with a new erase at " + hex_address(resume));
}

}  // namespace esprom
