// The image checker over any file. The input is a settings byte, then the
// file's bytes:
//   bits 0-1  where the file goes: 0x1000, 0x8000, 0x10000 or 0x290000
//   bits 2-3  the size of the pieces it is fed in: 1, 7, 64 or 4096 bytes
//   bit 4     the rules of places and layout skipped (--force)
//   bit 5     the first 0xC00 bytes are a table written at 0x8000, the rest
//             the file (at 0x10000 then), so that the cross-checks run
// The checker never crashes, gives the same facts whatever the pieces, says
// why in a sentence when it refuses, and never accepts at 0x1000 or 0x10000 a
// file beginning 0xE9 whose segments, checksum or digest a plain reading of
// the format does not find right.
#include "flasher/flash_error.hpp"
#include "flasher/files/image_check.hpp"
#include "flasher/files/image_scan.hpp"
#include "flasher/files/sha256.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::uint32_t, 4> OFFSETS = {0x1000, 0x8000, 0x10000, 0x290000};
constexpr std::array<std::size_t, 4> PIECES = {1, 7, 64, 4096};
constexpr std::size_t TABLE_BYTES = 0xC00;

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

esprom::FileFacts scan(const std::string& name, std::span<const std::uint8_t> file, std::size_t piece) {
    esprom::ImageScanner scanner(name, file.size());
    for (std::size_t at = 0; at < file.size(); at += piece) scanner.feed(file.subspan(at, std::min(piece, file.size() - at)));
    return scanner.finish();
}

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

// The format read the plain way, the whole file at hand: whole segments, the
// checksum of their data, the digest when flagged.
bool complete_and_sound(std::span<const std::uint8_t> file) {
    if (file.size() < 24 || file[0] != 0xE9 || file[1] == 0 || file[1] > 16) return false;
    std::size_t at = 24;
    std::uint8_t checksum = 0xEF;
    for (int segment = 0; segment < file[1]; ++segment) {
        if (at + 8 > file.size()) return false;
        const std::uint32_t length = word_at(file, at + 4);
        at += 8;
        if (length > file.size() - at) return false;
        for (std::size_t i = at; i < at + length; ++i) checksum ^= file[i];
        at += length;
    }
    const std::size_t end = (at / 16 + 1) * 16;
    if (end > file.size() || file[end - 1] != checksum) return false;
    if (file[0x17] == 0) return true;
    if (end + 32 > file.size()) return false;
    const esprom::Sha256Digest digest = esprom::sha256(file.first(end));
    return std::equal(digest.begin(), digest.end(), file.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t settings = data[0];
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const esprom::PlaceRules rules = settings & 0x10 ? esprom::PlaceRules::skipped : esprom::PlaceRules::enforced;
    const std::size_t piece = PIECES[(settings >> 2) & 3];

    std::vector<esprom::Image> images;
    std::vector<std::span<const std::uint8_t>> files;
    if (settings & 0x20 && bytes.size() > TABLE_BYTES) {
        files = {bytes.first(TABLE_BYTES), bytes.subspan(TABLE_BYTES)};
        images.push_back({.offset = 0x8000, .name = "partitions.bin"});
        images.push_back({.offset = 0x10000, .name = "firmware.bin"});
    } else {
        if (bytes.empty()) return 0;
        files = {bytes};
        images.push_back({.offset = OFFSETS[settings & 3], .name = "firmware.bin"});
    }

    std::vector<esprom::FileFacts> facts;
    for (std::size_t i = 0; i < files.size(); ++i) {
        images[i].size = static_cast<std::uint32_t>(files[i].size());
        facts.push_back(scan(images[i].name, files[i], piece));
        const esprom::FileFacts whole = scan(images[i].name, files[i], files[i].size());
        check(whole.kind == facts.back().kind, "the same kind whatever the pieces");
        check(whole.image.has_value() == facts.back().image.has_value(), "the same form whatever the pieces");
        if (whole.image) {
            check(whole.image->refusal == facts.back().image->refusal, "the same refusal whatever the pieces");
            check(whole.image->warnings == facts.back().image->warnings, "the same warnings whatever the pieces");
        }
    }

    try {
        esprom::check_images(images, facts, rules);
    } catch (const esprom::FlashError& error) {
        const std::string message = error.what();
        check(!message.empty() && message.back() == '.', "a refusal is a sentence");
        check(message.find("« ") != std::string::npos, "a refusal names the file");
        return 0;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool boot_or_app_place = images[i].offset == 0x1000 || images[i].offset == 0x10000;
        if (boot_or_app_place && !files[i].empty() && files[i][0] == 0xE9) {
            check(complete_and_sound(files[i]), "no damaged image is accepted where the board starts one");
        }
        for (const std::string& warning : images[i].warnings) check(!warning.empty(), "a warning says something");
    }
    return 0;
}
