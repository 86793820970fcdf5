// Writing an image: the stretches that differ from the file, each run erased
// and written block by block.
#include "flasher/protocol/stages.hpp"

#include <algorithm>

namespace esprom {
namespace {

using namespace stage;

constexpr std::uint32_t BLOCK_SIZE = 0x400;
constexpr std::uint32_t DATA_HEADER = 16;
// A data block's reply comes a few milliseconds after the block is through;
// a lost one is noticed after this much more.
constexpr auto DATA_REPLY_MARGIN = 300ms;
constexpr double ERASE_SECONDS_PER_MB = 30.0;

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
    } else {
        if (to_write < image.size) {
            progress_.step("  Déjà à jour : " + kib(image.size - to_write) + " sur " + kib(image.size) + ".");
        }
        progress_.step("  Effacement et écriture de " + kib(to_write) + "...");
        ImageFile file(image);
        progress_.start_bar(to_write);
        std::uint64_t done = 0;
        for (const Run& run : runs) write_run(image, file, run, done);
        progress_.finish_bar();
    }
    verify(image);
}

// The stretches whose content differs from the file, joined where they touch.
std::vector<Session::Run> Session::runs_to_write(const Image& image) {
    std::vector<Run> runs;
    for (const Stretch& stretch : image.stretches) {
        if (chip_md5(stretch.address, stretch.size, "Comparaison de " + in_quotes(image.name)) == stretch.md5) continue;
        if (!runs.empty() && runs.back().address + runs.back().size == stretch.address) {
            runs.back().size += stretch.size;
        } else {
            runs.push_back({stretch.address, stretch.size});
        }
    }
    return runs;
}

void Session::write_run(const Image& image, ImageFile& file, const Run& run, std::uint64_t& done) {
    const std::uint32_t blocks = (run.size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    // From here on the board's memory is no longer what it was, whatever the reply.
    erased_ = true;
    loader_.command(opcode::FLASH_BEGIN, words({run.size, blocks, BLOCK_SIZE, run.address}),
                    rules(scaled_timeout(ERASE_SECONDS_PER_MB, run.size), true),
                    "Effacement de " + in_quotes(image.name) + " à " + hex_address(run.address));
    std::vector<std::uint8_t> data(DATA_HEADER + BLOCK_SIZE);
    const auto block = std::span(data).subspan(DATA_HEADER);
    const CommandRules data_rules = rules(wire_time(2 * (data.size() + HEADER_LENGTH + 2), baud_) + DATA_REPLY_MARGIN);
    for (std::uint32_t sequence = 0; sequence < blocks; ++sequence) {
        const std::uint32_t address = run.address + sequence * BLOCK_SIZE;
        std::vector<std::uint8_t> header;
        append_words(header, {BLOCK_SIZE, sequence, 0, 0});
        std::copy(header.begin(), header.end(), data.begin());
        file.read(address - image.offset, block);
        // Bytes past the end of the run belong to stretches that are already right.
        const std::uint32_t in_run = std::min(BLOCK_SIZE, run.address + run.size - address);
        std::fill(block.begin() + in_run, block.end(), 0xFF);
        loader_.command(opcode::FLASH_DATA, data, data_rules, "Écriture de " + in_quotes(image.name) + " à " + hex_address(address),
                        block_checksum(block));
        done += in_run;
        progress_.advance_bar(done);
    }
}

}  // namespace esprom
