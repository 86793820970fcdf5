// What a file to be flashed is, read in the same pass that hashes it: an
// application or bootloader image (its header, segments, checksum, digest and
// description), a partition table, or a file recognisable as something else.
// The scanner keeps at most a few KiB of the file, whatever its size.
#pragma once

#include "flasher/files/partition_table.hpp"
#include "flasher/files/sha256.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace esprom {

enum class FileKind {
    application,      // an image with a segment mapped from flash
    bootloader,       // an image loaded whole into RAM
    partition_table,  // entries beginning AA 50
    whole_flash,      // 4 KiB of 0xFF then an image: made for offset 0x0
    elf,
    zip,
    intel_hex,
    uf2,
    erased,           // nothing but 0xFF
    text,             // written text (notes, a listing, a log), as far as it was kept
    unknown,
};

// The application description (esp_app_desc_t), printable characters only.
struct AppDescription {
    std::string project;
    std::string version;
    std::string date;  // as the compiler writes it, "Dec 12 2026"
    std::string time;  // "10:11:12"
    std::string sdk;
};

// What an image (a file beginning 0xE9) holds and what is wrong with it.
struct ImageFacts {
    // The 24-byte header has the form every SDK writes (1 to 16 segments,
    // reserved bytes zero): the file claims to be an image, wherever it goes.
    bool claims_form = false;
    std::uint16_t chip_id = 0;
    std::uint8_t flash_size_code = 0;
    // The chip revisions it starts on: the legacy minimum (a major), the full
    // minimum and maximum (major * 100 + minor; 0 or 0xFFFF: no limit).
    std::uint8_t min_revision = 0;
    std::uint16_t min_revision_full = 0;
    std::uint16_t max_revision_full = 0;
    // A signature follows the image: secure boot V1's 68 bytes, V2's sector.
    bool signature_v1 = false;
    bool signature_v2 = false;
    // Why the file cannot start anywhere (damaged, cut short, built for another
    // chip, segments misplaced): a whole French sentence; empty when sound.
    std::string refusal;
    std::vector<std::string> warnings;  // whole French lines
    std::optional<AppDescription> app;
    std::optional<std::string> bootloader_sdk;  // from a bootloader's description
    // A bootloader file made for 0x1000 that goes on with the table (at 0x8000)
    // and the application (at 0x10000).
    bool followed_by_table = false;
    bool followed_by_app = false;
};

struct FileFacts {
    FileKind kind = FileKind::unknown;
    std::vector<std::uint8_t> first_bytes;  // up to 4, for messages
    std::optional<ImageFacts> image;        // the file begins with 0xE9
    std::optional<PartitionTable> table;    // the file begins AA 50
};

class ImageScanner {
public:
    // `name` is the file's name for messages; `size` its length in bytes.
    ImageScanner(std::string name, std::uint64_t size);

    // The file's bytes, in order, in pieces of any size.
    void feed(std::span<const std::uint8_t> bytes);

    // After the last byte.
    FileFacts finish();

private:
    enum class Stage { header, segment_header, segment_data, padding, checksum, digest, trailing, broken };

    struct Segment {
        std::uint32_t load = 0;
        std::uint32_t length = 0;
        std::uint64_t data_at = 0;  // file offset of the data
    };

    void keep_prefix(std::span<const std::uint8_t> bytes);
    void note_content(std::span<const std::uint8_t> bytes, std::uint64_t at);
    void walk(std::span<const std::uint8_t> bytes, std::uint64_t at);
    void enter(Stage stage, std::uint64_t from, std::uint64_t length);
    void after_header();
    void after_segment_header(std::uint64_t end);
    void after_segments(std::uint64_t end);
    void note_trailing(std::span<const std::uint8_t> bytes, std::uint64_t at);
    void cut_short(std::uint64_t announced);
    void damaged(const std::string& words, const std::string& detail);

    FileKind kind_of_other() const;
    void finish_image(ImageFacts& image, FileKind& kind);
    void describe(ImageFacts& image, bool application) const;
    void judge_trailing(ImageFacts& image, bool bootloader) const;
    std::string warning(const std::string& text) const;

    std::string name_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> prefix_;  // the file's first bytes
    std::uint64_t first_non_erased_;     // position of the first byte that is not 0xFF, else size
    std::uint64_t non_erased_end_ = 0;   // just past the last byte that is not 0xFF
    std::array<int, 3> probes_ = {-1, -1, -1};  // bytes at 0x7000, 0x7001, 0xF000

    // The walk through an image.
    bool image_ = false;
    Stage stage_ = Stage::header;
    std::uint64_t stage_end_ = 0;
    std::array<std::uint8_t, 8> segment_header_{};
    std::vector<Segment> segments_;
    std::size_t segment_count_ = 0;
    std::uint8_t checksum_ = 0;
    std::uint8_t stored_checksum_ = 0;
    bool has_digest_ = false;
    Sha256 sha_;
    Sha256Digest stored_digest_{};
    std::uint64_t image_end_ = 0;
    std::array<std::uint8_t, 4> trailing_start_{};  // first bytes after the image
    std::optional<std::uint64_t> signature_sector_;
    std::optional<std::uint64_t> sector_candidate_;  // a boundary holding 0xE7, its next byte not seen yet
    std::string damage_;
};

}  // namespace esprom
