// A run written compressed: its whole 32 KiB chunks as one zlib stream (the
// loader's compressed download), the rest raw. The loader programs the chunk
// a stream ends in whole, with whatever its buffer holds past the end of the
// output, over flash that is not erased: the stream is never ended (cut by a
// flush, more pieces announced than sent).
#include "flasher/protocol/stages.hpp"

#include "flasher/files/md5.hpp"
#include "flasher/files/zlib_stream.hpp"

#include <algorithm>

namespace esprom {
namespace {

using namespace stage;

// The loader inflates and programs as it goes: a piece's reply can take as
// long as erasing and writing what it expands to.
constexpr double WRITE_SECONDS_PER_MB = 40.0;
// Sequence numbers announced past the stream's pieces: the loader wants a
// stream whole by the last piece announced, and each piece damaged on the
// line takes one number more. The last one is never used.
constexpr std::uint32_t SPARE_SEQUENCES = 32;

std::span<const std::uint8_t> piece_of(std::span<const std::uint8_t> stream, std::uint32_t index, std::uint32_t size) {
    const std::size_t at = std::size_t{index} * size;
    return stream.subspan(at, std::min<std::size_t>(size, stream.size() - at));
}

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

Session::Sent Session::write_compressed(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done) {
    const std::uint64_t run_start = done;
    const std::uint32_t piece_size = settings_.piece_size;
    // The stream under way writes [from, to): the whole chunks of what is
    // left of the run, after a restart from a place the flash holds; the
    // rest of the run, under a chunk, is written raw.
    std::uint32_t from = run.address;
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
        const std::uint32_t pieces = static_cast<std::uint32_t>((stream.size() + piece_size - 1) / piece_size);
        // What pieces 0..i expand to, in all: where each piece's bytes land.
        std::vector<std::uint32_t> expanded(pieces);
        Inflater inflater;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            expanded[i] = static_cast<std::uint32_t>(inflater.feed(piece_of(stream, i, piece_size)) + (i == 0 ? 0 : expanded[i - 1]));
        }
        if (inflater.finished() || inflater.total_out() != size) {
            throw FlashError("Erreur du programme : le flux compressé de " + in_quotes(image.name) + " à " +
                             hex_address(from) + " ne redonne pas le fichier ; rien n'est écrit à cet endroit.");
        }
        memory_touched();
        const std::uint32_t announced = pieces + 1 + SPARE_SEQUENCES;
        if (begin_download(opcode::FLASH_DEFL_BEGIN, from, size, announced, image.name)) {
            // A stretch that ran into it after a restart goes on raw.
            if (from != run.address) break;
            return Sent::refused_by_loader;
        }
        std::optional<std::uint32_t> resume;
        std::uint32_t sequence = 0;
        for (std::uint32_t index = 0; index < pieces; ++index) {
            const auto piece = piece_of(stream, index, piece_size);
            const std::uint32_t start = index == 0 ? 0 : expanded[index - 1];
            const std::uint32_t expands_to = expanded[index] - start;
            const auto work = per_mb(WRITE_SECONDS_PER_MB, expands_to);
            const auto wire = wire_time(2 * (DATA_HEADER + piece.size() + HEADER_LENGTH + 2), baud_);
            trace_.event("piece " + std::to_string(index) + ": " + std::to_string(piece.size()) +
                         " bytes expanding to " + std::to_string(expands_to) + " at " + hex_address(from + start));
            const Block block{opcode::FLASH_DEFL_DATA, piece, from + start, static_cast<std::uint32_t>(piece.size()),
                              wire + work, work, "Écriture de " + in_quotes(image.name) + " à " + hex_address(from + start)};
            const auto fault = deliver(block, sequence, announced - 2);
            if (!fault) {
                done = run_start + (from - run.address) + expanded[index];
                move_bar(done);
                continue;
            }
            if (fault->kind == BlockAnswer::not_inflated) {
                // Once, a piece damaged on the line in a way its checksum
                // missed; a fresh stream that fails too is the loader's doing.
                if (inflate_failed) {
                    trace_.event("a fresh stream failed to inflate too: the stretch goes raw");
                    return Sent::not_inflated;
                }
                inflate_failed = true;
            }
            const std::string& what = block.what;
            after_failed_block(what);
            // Only the pieces answered are known to be inflated.
            const std::uint32_t next = held_up_to(image, file, from, start);
            restart_told(what, *fault, from + start, next, restarts);
            resume = next;
            const std::uint32_t reached = sector_of(from + start);
            if (restarts.count > 1 && reached > next) {
                // Failing again within a chunk, on a line that does not carry
                // one whole: what got through goes raw, and a stream of its
                // own follows.
                done = run_start + (next - run.address);
                write_run(image, file, {next, reached - next}, done);
                resume = reached;
            }
            break;
        }
        // The last piece's output ends on a chunk's end: its reply comes once that chunk is programmed.
        from = resume.value_or(to);
        done = run_start + (from - run.address);
        move_bar(done);
    }
    if (from < run.end()) {
        // A new erase ends the stream without its end reaching the loader.
        write_run(image, file, {from, run.end() - from}, done);
    }
    return Sent::written;
}

std::uint32_t Session::held_up_to(const Image& image, ImageFile& file, std::uint32_t from, std::uint32_t output) {
    // Programmed: the whole chunks (the stream is never ended) of the
    // output of pieces the loader answered. Its MD5 confirms the last of
    // them, unless erased flash would give that MD5 as well.
    const std::uint32_t end = output / COMPRESSED_CHUNK * COMPRESSED_CHUNK;
    if (end == 0) return from;
    const std::uint32_t chunk = end - COMPRESSED_CHUNK;
    std::vector<std::uint8_t> bytes(COMPRESSED_CHUNK);
    file.read(from + chunk - image.offset, bytes);
    if (all_erased(bytes)) {
        trace_.event("the flash holds the stream's output up to " + hex_address(from + end) + ", answered");
        return from + end;
    }
    const std::string what = "Écriture de " + in_quotes(image.name) + " à " + hex_address(from + chunk);
    if (chip_md5(from + chunk, COMPRESSED_CHUNK, what) == md5_hex(bytes)) {
        trace_.event("the flash holds the stream's output up to " + hex_address(from + end));
        return from + end;
    }
    trace_.event("the chunk at " + hex_address(from + chunk) + " is not on the flash");
    return from;
}

}  // namespace esprom
