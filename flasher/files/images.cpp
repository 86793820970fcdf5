/*
 * Prepares the files to be flashed, then serves their bytes for the writing. prepare_images opens
 * and sizes every file, compares their places, reads each one once to hash, measure and scan it,
 * and passes the facts to check_images. Each Image keeps its OpenedFile, and ImageFile reads
 * through that same open file, checking before each read that it has not changed. Problems found
 * here are thrown as FlashError with a French sentence for the user.
 */
#include "flasher/files/images.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/next_steps.hpp"
#include "flasher/files/image_check.hpp"
#include "flasher/files/image_scan.hpp"
#include "flasher/files/md5.hpp"
#include "flasher/files/zlib_stream.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/text/safe_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace esprom {
namespace {

constexpr std::size_t READ_CHUNK = 4096;

// Going through char8_t makes the library take the bytes as UTF-8; on Windows a plain std::string
// would be read in the active code page.
std::filesystem::path native_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string file_name_of(const std::string& utf8) {
    const std::u8string name = native_path(utf8).filename().u8string();
    return std::string(name.begin(), name.end());
}

// The file's size, checked, named by its name.
std::uint32_t checked_size(const ImageRequest& request, const OpenedFile& file, const std::string& name) {
    const std::uint64_t size = file.size();
    if (size == 0) {
        throw FlashError("Le fichier " + in_quotes(name) + " est vide : sa copie n'a pas abouti. " + std::string(COPY_AGAIN));
    }
    // The sum is made in 64 bits, so a high offset cannot wrap round. Passing this test is also
    // what lets the size fit 32 bits below and keeps Image::end() from overflowing. A file ending
    // exactly at 16 MiB is accepted.
    if (request.offset + static_cast<std::uint64_t>(size) > MAX_FLASH_SIZE) {
        throw FlashError("Le fichier " + in_quotes(name) + " (" + group_digits(size) + " octets à " +
                         hex_address(request.offset) + ") dépasse la fin d'une mémoire flash de 16 Mio (" +
                         hex_address(MAX_FLASH_SIZE) + ").");
    }
    return static_cast<std::uint32_t>(size);
}

std::uint64_t sector_end(const Image& image) {
    // The end is exclusive: one already on a sector boundary stays where it is, any other moves up
    // to the next.
    return (static_cast<std::uint64_t>(image.end()) + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
}

// Two regions overlap when they share a sector: writing one erases the other's.
void check_overlaps(const std::vector<Image>& images) {
    for (std::size_t a = 0; a < images.size(); ++a) {
        for (std::size_t b = a + 1; b < images.size(); ++b) {
            const Image& first = images[a];
            const Image& second = images[b];
            // Rounding the ends is enough: whichever region starts first, the other shares a
            // sector with it only if it starts before that rounded end. Two files at the same
            // offset are always caught, since empty files were refused earlier.
            if (first.offset < sector_end(second) && second.offset < sector_end(first)) {
                throw FlashError("Les fichiers " + in_quotes(first.name) + " (" + hex_address(first.offset) + " à " +
                                 hex_address(first.end() - 1) + ") et " + in_quotes(second.name) + " (" +
                                 hex_address(second.offset) + " à " + hex_address(second.end() - 1) +
                                 ") se chevauchent dans la mémoire flash.");
            }
        }
    }
}

FlashError changed_error(const Image& image) {
    return FlashError("Le fichier " + in_quotes(image.path) +
                      " a changé pendant le téléversement (sa taille ou sa date de modification) : il était peut-être "
                      "encore en cours de copie ou de compilation. Attendez qu'il soit complet, puis relancez.");
}

// Cuts at multiples of STRETCH_SIZE in the flash, not in the file, so the first and last pieces
// may be short. Offset 0x9000 with size 0x18000 gives 0x9000 (0x7000 bytes), 0x10000 (0x10000
// bytes) and 0x20000 (0x1000 bytes). The offset and size must be set before the call.
std::vector<Stretch> stretches_of(const Image& image) {
    std::vector<Stretch> stretches;
    for (std::uint32_t address = image.offset; address < image.end();) {
        const std::uint32_t next = std::min(image.end(), (address / STRETCH_SIZE + 1) * STRETCH_SIZE);
        stretches.push_back({address, next - address, {}});
        address = next;
    }
    return stretches;
}

// Reads the file once, hashing it whole and stretch by stretch, measuring
// each stretch's compressed stream, and scanning what it holds.
FileFacts hash_and_scan(Image& image) {
    ImageFile file(image);
    ImageScanner scanner(image.name, image.size);
    Compressor compressor;
    Md5 whole;
    std::array<std::uint8_t, READ_CHUNK> buffer{};
    for (Stretch& stretch : image.stretches) {
        Md5 piece;
        // A stretch of 0xA000 bytes has a part of 0x8000: its last 0x2000 bytes are hashed and
        // scanned but not counted as compressed. One of 0x7000 has no part and records 0.
        const std::uint32_t part = compressed_part(stretch.size);
        for (std::uint32_t done = 0; done < stretch.size;) {
            const auto take = std::min<std::uint32_t>(READ_CHUNK, stretch.size - done);
            const auto chunk = std::span(buffer).first(take);
            // Stretch addresses are flash addresses; taking off the image's offset gives the place
            // in the file.
            file.read(stretch.address - image.offset + done, chunk);
            whole.update(chunk);
            piece.update(chunk);
            // READ_CHUNK divides COMPRESSED_CHUNK, so a piece never straddles the end of the part;
            // the min keeps the count right if either size changes.
            if (done < part) compressor.count(chunk.first(std::min(take, part - done)));
            scanner.feed(chunk);
            done += take;
        }
        stretch.md5 = piece.hex_digest();
        stretch.compressed_size = part == 0 ? 0 : static_cast<std::uint32_t>(compressor.cut_count());
    }
    image.md5 = whole.hex_digest();
    // read() checks before reading, so a change during the last read would show only here.
    if (!image.file->unchanged()) throw changed_error(image);
    return scanner.finish();
}

}  // namespace

std::string hex_address(std::uint64_t address) {
    // The longest text is "0x", 16 digits and the terminator: 19 characters.
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%llX", static_cast<unsigned long long>(address));
    return text.data();
}

std::vector<Image> prepare_images(std::span<const ImageRequest> requests, PlaceRules rules) {
    std::vector<Image> images;
    for (const ImageRequest& request : requests) {
        Image image;
        image.offset = request.offset;
        image.path = request.path;
        image.name = safe_text(file_name_of(request.path));
        image.file = std::make_shared<const OpenedFile>(request.path);
        image.size = checked_size(request, *image.file, image.name);
        // Needs the offset and size set just above.
        image.stretches = stretches_of(image);
        images.push_back(std::move(image));
    }
    // Placed before the hashing, so an overlap is reported without reading any file through.
    check_overlaps(images);
    std::vector<FileFacts> facts;
    // One entry per image, in the same order: facts[i] describes images[i].
    for (Image& image : images) facts.push_back(hash_and_scan(image));
    check_images(images, facts, rules);
    return images;
}

// Only a reference is kept, so the Image must outlive this reader.
ImageFile::ImageFile(const Image& image) : image_(image) {
    // Images are made by prepare_images, which opens their files.
    if (!image.file) throw FlashError("Impossible d'ouvrir " + in_quotes(image.path) + " en lecture.");
    if (!image.file->unchanged()) throw changed_error(image);
}

void ImageFile::read(std::uint32_t position, std::span<std::uint8_t> buffer) {
    // Filling first leaves 0xFF wherever the file has no bytes. With a size of 0x1010, a
    // 0x400-byte read at 0x1000 gets 0x10 bytes from the file and keeps 0x3F0 of filling.
    std::fill(buffer.begin(), buffer.end(), 0xFF);
    if (position >= image_.size) return;
    const std::size_t wanted = std::min<std::size_t>(buffer.size(), image_.size - position);
    // Checked before every read: a file written again in place stops the
    // writing at its next block (and the chip's MD5 refuses what went before).
    if (!image_.file->unchanged()) throw changed_error(image_);
    if (!image_.file->read_at(position, buffer.first(wanted))) {
        throw FlashError("Le fichier " + in_quotes(image_.path) + " ne se lit plus pendant l'écriture.");
    }
}

}  // namespace esprom
