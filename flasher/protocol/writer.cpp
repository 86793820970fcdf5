// Writing an image: the stretches that differ from the file, each erased and
// written as one zlib stream (the loader's compressed download, in
// compressed_writer.cpp) or in raw blocks (here). A fault on the line costs
// the block it struck, repaired in place (block_exchange.cpp); a block that
// cannot be settled so starts its run again with a new erase, from a place
// the flash is known to hold. Every run whose MD5 then differs is written
// again from its first sector that differs.
#include "flasher/protocol/stages.hpp"

#include "flasher/files/md5.hpp"

#include <algorithm>
#include <cstdio>

namespace esprom {
namespace {

using namespace stage;

// The compressed size is shown when it is at most 19/20 of the data written.
constexpr std::uint64_t SAVING_SHOWN_DIVISOR = 20;

std::uint32_t blocks_for(std::uint64_t bytes, std::uint32_t block_size) {
    return static_cast<std::uint32_t>((bytes + block_size - 1) / block_size);
}

// "21,6 s"
std::string seconds_text(Clock::duration elapsed) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f s", std::chrono::duration<double>(elapsed).count());
    std::string seconds = text.data();
    std::replace(seconds.begin(), seconds.end(), '.', ',');
    return seconds;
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
    bar_ = 0;
    sent_ = 0;
    std::uint64_t done = 0;
    std::uint64_t once = 0;  // what a line that loses nothing would have carried
    for (const Run& run : runs) {
        const std::uint64_t run_start = done;
        if (run.compressed) {
            const Sent outcome = write_compressed(image, file, run, done);
            if (outcome == Sent::written) {
                // Its whole chunks as one stream, the rest of it raw.
                once += run.compressed_size + (run.size - compressed_part(run.size));
                continue;
            }
            if (outcome == Sent::refused_by_loader) {
                // Once a session; every stretch asks the loader again.
                if (!std::exchange(told_no_deflate_, true)) {
                    progress_.step("  Le chargeur de la carte ne prend pas les données compressées : écriture sans compression.");
                }
            } else {
                progress_.step("  La carte n'a pas pu décompresser les données à " + hex_address(run.address) +
                               ", même envoyées de nouveau : cette partie est réécrite sans compression.");
            }
            done = run_start;
        }
        write_run(image, file, run, done);
        once += run.size;
    }
    progress_.finish_bar();
    progress_.step(written_text(to_write, once, sent_, Clock::now() - started));
    if (!repair_differing_runs(image, file, runs)) return;
    verify(image);
}

void Session::move_bar(std::uint64_t done) {
    if (done <= bar_) return;
    bar_ = done;
    progress_.advance_bar(done);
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
        const bool compressed = settings_.compress && part > 0 && stretch.compressed_size < part;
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
    const std::uint32_t block_size = settings_.block_size;
    std::vector<std::uint8_t> bytes(block_size);
    // A block's reply: its time on the line both ways, and the chip's
    // programming of one block (deliver adds a margin for the line).
    const auto wire = wire_time(2 * (DATA_HEADER + block_size + HEADER_LENGTH + 2), baud_);
    const auto work = per_mb(PROGRAM_SECONDS_PER_MB, block_size);
    std::uint32_t from = run.address;
    Restarts restarts;
    for (;;) {
        const std::uint32_t size = run.end() - from;
        const std::uint32_t blocks = blocks_for(size, block_size);
        // From here on the board's memory is no longer what it was, whatever the reply.
        memory_touched();
        begin_download(opcode::FLASH_BEGIN, from, size, blocks, image.name);
        std::optional<std::uint32_t> resume;
        // The loader takes sequence numbers past the count announced: a
        // block damaged on the line takes one more.
        std::uint32_t sequence = 0;
        for (std::uint32_t index = 0; index < blocks; ++index) {
            const std::uint32_t address = from + index * block_size;
            file.read(address - image.offset, bytes);
            // Bytes past the end of the run belong to stretches that are already right.
            const std::uint32_t in_run = std::min(block_size, run.end() - address);
            std::fill(bytes.begin() + in_run, bytes.end(), 0xFF);
            const Block block{opcode::FLASH_DATA, bytes, address, in_run, wire + work, work,
                              "Écriture de " + in_quotes(image.name) + " à " + hex_address(address)};
            if (const auto fault = deliver(block, sequence, UINT32_MAX)) {
                const std::string& what = block.what;
                after_failed_block(what);
                // Every block before it is written: the run goes on from its sector.
                resume = sector_of(address);
                restart_told(what, *fault, address, *resume, restarts);
                break;
            }
            done = run_start + (address + in_run - run.address);
            move_bar(done);
        }
        if (!resume) return;
        from = *resume;
        done = run_start + (from - run.address);
    }
}

bool Session::repair_differing_runs(const Image& image, ImageFile& file, const std::vector<Run>& runs) {
    const std::string what = "Vérification de " + in_quotes(image.name);
    if (chip_md5(image.offset, image.size, what) == image.md5) {
        progress_.step("  Vérification : contenu identique au fichier.");
        return false;
    }
    for (const Run& run : runs) {
        const std::string expected = run.md5.empty() ? file_md5(image, file, run.address, run.size) : run.md5;
        if (chip_md5(run.address, run.size, what) == expected) continue;
        const std::uint32_t first = first_differing_sector(image, file, run);
        trace_.event("the run at " + hex_address(run.address) + " differs from " + hex_address(first));
        const std::string why =
            run.compressed ? "  Ce qui a été écrit compressé à " + hex_address(run.address) +
                                 " ne correspond pas au fichier : cette partie est réécrite sans compression."
                           : "  Ce qui a été écrit à " + hex_address(run.address) +
                                 " ne correspond pas au fichier : réécrit à partir de " + hex_address(first) + ".";
        write_raw_again(image, file, {first, run.end() - first}, why);
    }
    return true;
}

std::uint32_t Session::first_differing_sector(const Image& image, ImageFile& file, const Run& run) {
    // The difference lies in [low, high): its first half checked each time.
    std::uint32_t low = run.address;
    std::uint32_t high = run.end();
    const std::string what = "Vérification de " + in_quotes(image.name);
    for (;;) {
        const std::uint32_t middle = sector_of(low + (high - low) / 2);
        if (middle <= low || middle >= high) return low;
        if (chip_md5(low, middle - low, what) != file_md5(image, file, low, middle - low)) {
            high = middle;
        } else {
            low = middle;
        }
    }
}

std::string Session::file_md5(const Image& image, ImageFile& file, std::uint32_t address, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    file.read(address - image.offset, bytes);
    return md5_hex(bytes);
}

void Session::write_raw_again(const Image& image, ImageFile& file, const Run& run, const std::string& why) {
    progress_.step(why);
    progress_.start_bar(run.size);
    bar_ = 0;
    std::uint64_t done = 0;
    write_run(image, file, run, done);
    progress_.finish_bar();
}

std::optional<std::uint8_t> Session::begin_download(std::uint8_t op, std::uint32_t address, std::uint32_t erase_size,
                                                    std::uint32_t blocks, const std::string& file_name) {
    const std::string where = in_quotes(file_name) + " à " + hex_address(address);
    const bool compressed = op == opcode::FLASH_DEFL_BEGIN;
    const std::uint32_t block_size = compressed ? settings_.piece_size : settings_.block_size;
    SlowCommand command{.op = op,
                        .data = words({erase_size, blocks, block_size, address}),
                        .timeout = std::max(settings_.least_erase_timeout, per_mb(settings_.erase_seconds_per_mb, erase_size)),
                        .what = "Effacement de " + where,
                        .during = "l'effacement de " + where};
    // A loader without the compressed download refuses it (05); so does
    // one whose command the line damaged, once.
    if (compressed) command.returned_error = ROM_INVALID;
    const Reply reply = slow_command(command);
    if (reply.status() != 0) return reply.error();
    // Replies to the last download's blocks, if any came late, were dropped on the way.
    stray_replies_ = 0;
    return std::nullopt;
}

}  // namespace esprom
