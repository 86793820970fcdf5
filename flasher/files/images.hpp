// The image files of a request: opened once, then checked, measured, hashed
// and judged before the chip is touched, and read again block by block from
// the same open file while writing.
#pragma once

#include "flasher/files/opened_file.hpp"
#include "flasher/run/request.hpp"

#include <cstdint>
#include <fstream>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace esprom {

inline constexpr std::uint64_t MAX_FLASH_SIZE = 16 * 1024 * 1024;
// Regions are compared with the chip, and skipped when equal, in stretches
// aligned to this size in the flash.
inline constexpr std::uint32_t STRETCH_SIZE = 0x10000;
// The loader programs a compressed download's output in chunks this long,
// counted from its start, and the chunk its stream ends in whole, past the
// end: a stretch is compressed in whole chunks only, its stream never ended.
inline constexpr std::uint32_t COMPRESSED_CHUNK = 0x8000;

// The part of a stretch of `size` bytes sent compressed: its whole chunks.
inline constexpr std::uint32_t compressed_part(std::uint32_t size) { return size / COMPRESSED_CHUNK * COMPRESSED_CHUNK; }

// One aligned piece of a region, with the MD5 of the file's bytes there.
struct Stretch {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string md5;
    // The length of the zlib stream of the stretch's compressed part, cut
    // by a flush (zlib_stream.hpp), as it is sent to the chip when writes are
    // compressed; 0 when the stretch is shorter than a chunk.
    std::uint32_t compressed_size = 0;
};

// What a bootloader or an application needs of the board to start, from its
// header and what follows it (checked against the board by board_check.hpp).
struct StartNeeds {
    bool bootloader = false;  // else an application
    std::uint8_t flash_size_code = 0;
    std::uint8_t min_revision = 0;
    std::uint16_t min_revision_full = 0;
    std::uint16_t max_revision_full = 0;
    bool signature_v1 = false;
    bool signature_v2 = false;
};

struct Image {
    std::uint32_t offset = 0;
    std::string path;        // as given, UTF-8
    std::string name;        // the file name alone, made safe to show: for progress lines
    std::uint32_t size = 0;  // bytes in the file
    std::string md5;         // of the whole file
    std::vector<Stretch> stretches;
    // What the file holds, for its progress lines (empty when nothing is
    // known), and the warnings to show before the connection.
    std::string summary;
    std::vector<std::string> warnings;
    // For a file judged as a bootloader or an application; nothing otherwise.
    std::optional<StartNeeds> start;
    // An application's own description, as the checker read it; empty otherwise.
    std::string project;
    std::string version;
    // The file as it was opened for the checks, kept open to the end: every
    // session writes these bytes, whatever happens to the name meanwhile.
    std::shared_ptr<const OpenedFile> file;

    std::uint32_t end() const { return offset + size; }
};

// Whether the rules about places and layout (what goes at 0x1000, 0x10000
// and in the table's partitions) refuse a file; damage and chip always do.
enum class PlaceRules { enforced, skipped };

// Opens every image once (a readable, non-empty regular file, inside a 16 MiB
// flash, overlapping no other), hashes it and scans its content, reading each
// file once in small pieces, then judges what the files are where they go
// (image_check.hpp). The files stay open in the images, for the writing.
// Throws FlashError naming the file.
std::vector<Image> prepare_images(std::span<const ImageRequest> requests, PlaceRules rules = PlaceRules::enforced);

// The image's file, as it was opened for the checks.
class ImageFile {
public:
    explicit ImageFile(const Image& image);
    // Fills `buffer` with the file's bytes from `position`; what lies past the
    // end of the file reads as 0xFF (erased flash). Throws FlashError when the
    // file changed since it was opened (its size or modification time: a copy
    // still arriving, a build writing it again) or no longer reads.
    void read(std::uint32_t position, std::span<std::uint8_t> buffer);

private:
    const Image& image_;
};

// A flash address as 0x... text.
std::string hex_address(std::uint64_t address);

}  // namespace esprom
