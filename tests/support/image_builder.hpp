// Real-form ESP32 flash files for tests, the demo and the benchmark: images
// (header, segments, checksum, SHA-256 digest), applications with their
// description, bootloaders, partition tables with their MD5 entry; with
// options to damage each field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace imagebuilder {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t DROM = 0x3F400020;  // data right after the headers: congruent mod 64 KiB
inline constexpr std::uint32_t IROM = 0x400D0020;
inline constexpr std::uint32_t DRAM = 0x3FFF0030;
inline constexpr std::uint32_t LOADER = 0x40078000;
inline constexpr std::uint32_t IRAM = 0x40080400;

struct Segment {
    std::uint32_t load = 0;
    Bytes data;
};

// How the image is written, and what to damage in it.
struct ImageOptions {
    std::uint16_t chip_id = 0x0000;        // ESP32
    std::uint8_t flash_mode = 2;           // DIO
    std::uint8_t flash_size_freq = 0x20;   // 4 MB, 40 MHz
    bool digest = true;
    std::optional<std::uint32_t> entry;    // default: the start of the last segment
    std::optional<std::uint8_t> segment_count;  // the header claims this many
    std::optional<std::uint32_t> first_segment_length;  // the first segment header claims this length
    std::uint8_t checksum_xor = 0;         // changes the checksum byte
    bool wrong_digest = false;             // changes the digest's first byte
    std::uint8_t reserved = 0;             // written in the header's reserved bytes
    std::uint8_t min_revision = 0;         // legacy minimum chip revision (a major)
    std::uint16_t min_revision_full = 0;   // major * 100 + minor
    std::uint16_t max_revision_full = 399; // v3.99, as ESP32 builds write it
    Bytes trailing;                        // bytes after the image
};

Bytes image(const std::vector<Segment>& segments, const ImageOptions& options = {});

// An application's description (esp_app_desc_t).
struct AppDescription {
    std::string project = "blink";
    std::string version = "1.0.3";
    std::string date = "Dec 12 2026";
    std::string time = "10:11:12";
    std::string sdk = "v5.1.2";
};

// The description's 256 bytes, as they start an application's DROM segment.
Bytes app_description(const AppDescription& description = {});

// An application: a DROM segment that starts with the description (none when
// `description` is empty) and goes on with `payload` (padded to 4 bytes), then
// a small IRAM segment that holds the entry.
Bytes application(std::span<const std::uint8_t> payload, const std::optional<AppDescription>& description = AppDescription{},
                  const ImageOptions& options = {});

// A bootloader: a DRAM segment that starts with the bootloader description of
// `sdk` (none when empty) and goes on with `payload`, then loader code and IRAM.
Bytes bootloader(std::span<const std::uint8_t> payload, const std::string& sdk = "v5.1.2", const ImageOptions& options = {});

// An application or a bootloader of exactly `size` bytes around a random
// payload of `seed`, its last few bytes 0xFF (erased flash); the smallest one
// when `size` is below it.
Bytes application_of_size(std::size_t size, std::uint32_t seed);
Bytes bootloader_of_size(std::size_t size, std::uint32_t seed);
// The same around a given payload, cut or padded to fit.
Bytes application_around(std::span<const std::uint8_t> payload, std::size_t size);
Bytes bootloader_around(std::span<const std::uint8_t> payload, std::size_t size);

struct Partition {
    std::string label;
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
};

// nvs 0x9000 24 KiB, phy_init 0xF000 4 KiB, factory 0x10000 1 MiB.
std::vector<Partition> single_app_partitions();

struct TableOptions {
    bool md5 = true;
    bool wrong_md5 = false;
    std::size_t length = 0xC00;  // 0xFF after the end marker up to this length
    bool end_marker = true;      // false: entries up to the length, no end
};

Bytes partition_table(const std::vector<Partition>& partitions, const TableOptions& options = {});

// The single-app table in a file of exactly `size` bytes (at least the table
// itself), random bytes of `seed` after its end marker.
Bytes partition_table_of_size(std::size_t size, std::uint32_t seed);

Bytes random_bytes(std::size_t size, std::uint32_t seed);

// Bytes that compress about as machine code does (zlib brings them to about
// half): words from a small vocabulary, with a random byte now and then.
Bytes code_like(std::size_t size, std::uint32_t seed);

// As text, for tests that write and compare files as strings: bytes that
// differ from one position to the next, so that a misplaced block shows; and
// that pattern inside a real-form bootloader or application of exactly
// `size` bytes; the single-app table in a file of `size` bytes.
std::string pattern(std::size_t size, unsigned seed);
std::string bootloader_pattern(std::size_t size, unsigned seed);
std::string application_pattern(std::size_t size, unsigned seed);
std::string table_pattern(std::size_t size, unsigned seed);

}  // namespace imagebuilder
