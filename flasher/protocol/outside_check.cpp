// What the writing should never change: the flash after each image. A begin
// command carries no checksum, so a size damaged on the line makes the chip
// erase past the image; the images still verify. The flash after each
// image's last sector is hashed before the first erase, piece by piece, from
// the image outwards in pieces that double (4, 4, 8, 16 KiB...), up to the
// first piece that holds data; after the writing, that piece is hashed again.
// An erase runs on from the image without a gap, so one that reached any data
// changed that piece; erased pieces before it cannot change by an erase.
#include "flasher/files/md5.hpp"
#include "flasher/protocol/stages.hpp"

#include <algorithm>
#include <cstdio>

namespace esprom {
namespace {

constexpr std::uint32_t SECTOR = 0x1000;
constexpr std::uint32_t FIRST_PIECE = SECTOR;
const std::string WHAT = "Lecture de la mémoire après les images";

// The MD5 of `size` erased bytes, as the chip gives it for erased flash.
std::string erased_md5(std::uint32_t size) {
    static constexpr std::array<std::uint8_t, SECTOR> ERASED = [] {
        std::array<std::uint8_t, SECTOR> bytes{};
        bytes.fill(0xFF);
        return bytes;
    }();
    Md5 md5;
    for (std::uint32_t done = 0; done < size; done += SECTOR) md5.update(std::span(ERASED).first(std::min(SECTOR, size - done)));
    return md5.hex_digest();
}

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

void Session::watch_outside(const std::vector<Image>& images) {
    if (watched_outside_) return;
    // Kept only once whole: a watch cut by a line that fails is done again
    // at the slower speed.
    std::vector<Watched> watched;
    std::vector<Image> sorted = images;
    std::sort(sorted.begin(), sorted.end(), [](const Image& a, const Image& b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < sorted.size() && settings_.outside_reach > 0; ++i) {
        const std::uint64_t start = (std::uint64_t{sorted[i].end()} + SECTOR - 1) / SECTOR * SECTOR;
        std::uint64_t limit = std::min<std::uint64_t>(flash_size_, start + settings_.outside_reach);
        if (i + 1 < sorted.size()) limit = std::min<std::uint64_t>(limit, sorted[i + 1].offset);
        if (limit <= start) continue;
        // Most often erased all the way: one command says so.
        const auto reach = static_cast<std::uint32_t>(limit - start);
        if (chip_md5(static_cast<std::uint32_t>(start), reach, WHAT) == erased_md5(reach)) continue;
        std::uint64_t at = start;
        for (std::uint64_t piece = FIRST_PIECE; at < limit; at += piece, piece = at - start) {
            const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, limit - at));
            const auto address = static_cast<std::uint32_t>(at);
            const std::string md5 = chip_md5(address, size, WHAT);
            if (md5 == erased_md5(size)) continue;
            watched.push_back({address, size, md5});
            break;
        }
    }
    watched_outside_ = std::move(watched);
}

void Session::tell_outside_changes() {
    if (!watched_outside_) return;
    for (const Watched& piece : *watched_outside_) {
        std::string md5;
        try {
            md5 = chip_md5(piece.address, piece.size, WHAT);
        } catch (const FlashError& error) {
            // The images are written and verified: what cannot be read again
            // after them is said, the installation stands.
            trace_.event(std::string("outside the images not read again: ") + error.what());
            progress_.step("Attention : la mémoire flash après les images n'a pas pu être relue. " + std::string(error.what()));
            return;
        }
        if (md5 == piece.md5) continue;
        trace_.event("changed outside the images: " + hex8(piece.address) + "-" + hex8(piece.address + piece.size - 1));
        progress_.step("Attention : la mémoire flash a changé hors des images, de " + hex8(piece.address) + " à " +
                       hex8(piece.address + piece.size - 1) + " au moins (des données qui s'y trouvaient ont pu être effacées).");
    }
}

}  // namespace esprom
