/*
 * Builds ESP32 images and partition tables in memory, the same bytes for the same arguments.
 * image() lays out header, segments, checksum and digest; application() and bootloader() assemble
 * the segments it gets. The sized variants work backwards: payload_for() finds how much payload
 * fits, cut() trims or pads to that, and fitted() fills the remainder. Damage options are applied
 * at set points, so the order of the steps decides which checksum or digest covers the damage. The
 * text functions at the end wrap the same builders.
 */
#include "support/image_builder.hpp"

#include "flasher/files/md5.hpp"
#include "flasher/files/sha256.hpp"

#include <algorithm>
#include <random>

namespace imagebuilder {
namespace {

constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t SEGMENT_HEADER_SIZE = 8;
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;
constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t APP_DESCRIPTION_SIZE = 256;
constexpr std::size_t BOOTLOADER_DESCRIPTION_SIZE = 80;
constexpr std::size_t CODE_SIZE = 16;
constexpr std::size_t ENTRY_SIZE = 32;

void put_word(Bytes& bytes, std::size_t at, std::uint32_t value) {
    // Little-endian on any host: 0x3F400020 is stored as 20 00 40 3F. The four bytes must already
    // exist.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_word(Bytes& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    put_word(bytes, bytes.size() - 4, value);
}

void put_text(Bytes& bytes, std::size_t at, std::size_t field, const std::string& text) {
    // At most field - 1 bytes are copied, so a long text is cut and the field's last byte keeps
    // the zero its callers filled in: a 16-byte label holds 15 characters.
    std::copy_n(text.begin(), std::min(text.size(), field - 1), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Code-like bytes for the small RAM segments.
Bytes code(std::uint8_t seed) {
    Bytes bytes(CODE_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return bytes;
}

Bytes padded_to_words(std::span<const std::uint8_t> payload) {
    Bytes bytes(payload.begin(), payload.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return bytes;
}

Bytes description_bytes(const AppDescription& description) {
    Bytes bytes(APP_DESCRIPTION_SIZE, 0);
    put_word(bytes, 0, 0xABCD5432);
    put_text(bytes, 0x10, 32, description.version);
    put_text(bytes, 0x30, 32, description.project);
    put_text(bytes, 0x50, 16, description.time);
    put_text(bytes, 0x60, 16, description.date);
    put_text(bytes, 0x70, 32, description.sdk);
    for (std::size_t i = 0; i < 32; ++i) bytes[0x90 + i] = static_cast<std::uint8_t>(0xA0 + i);  // the ELF's hash
    return bytes;
}

Bytes bootloader_description(const std::string& sdk) {
    Bytes bytes(BOOTLOADER_DESCRIPTION_SIZE, 0);
    bytes[0] = 0x50;
    put_word(bytes, 4, 1);
    put_text(bytes, 0x08, 32, sdk);
    put_text(bytes, 0x28, 24, "Dec 12 2026 10:11:12");
    return bytes;
}

// The length of a digested image of segments of these lengths.
std::size_t image_length(std::initializer_list<std::size_t> segment_lengths) {
    std::size_t end = HEADER_SIZE;
    for (const std::size_t length : segment_lengths) end += SEGMENT_HEADER_SIZE + length;
    // The plus one leaves room for the checksum byte even when `end` is already a multiple of 16.
    // Lengths 256 and 16 end at 24 + 264 + 24 = 312, pad to 320 and with the digest make 352.
    return (end / 16 + 1) * 16 + DIGEST_SIZE;
}

// The largest payload, in whole words, whose image fits in `size` bytes: the
// first segment holds `fixed` bytes and the payload, the others `others` bytes.
std::size_t payload_for(std::size_t size, std::size_t fixed, std::size_t others) {
    const auto length = [&](std::size_t payload) { return image_length({fixed + payload, others}); };
    // Starts at or above the answer, as the padding of the empty image can take up to 15 more
    // bytes, then steps down by words. With size 4096, fixed 256 and others 16 it starts at 3760,
    // whose image is 4112 bytes, and stops at 3748, whose image is exactly 4096.
    std::size_t payload = size > length(0) ? (size - length(0)) / 4 * 4 + 16 : 0;
    while (payload > 0 && length(payload) > size) payload -= 4;
    return payload;
}

Bytes fitted(Bytes image, std::size_t size) {
    // Images come in multiples of 16 bytes, so size 4100 gets four bytes of 0xFF after a 4096-byte
    // image. An image already larger than `size` is returned whole.
    if (image.size() < size) image.resize(size, 0xFF);
    return image;
}

Bytes cut(std::span<const std::uint8_t> payload, std::size_t size) {
    Bytes bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min(size, payload.size())));
    bytes.resize(size, 0);
    return bytes;
}

}  // namespace

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    // The C++ standard fixes the output sequence of mt19937, so a seed gives the same bytes with
    // every library.
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes code_like(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> vocabulary(96);
    for (auto& word : vocabulary) word = random();
    Bytes bytes;
    while (bytes.size() < size) {
        // About one draw in four adds a single byte, which also shifts the words after it off
        // their 4-byte alignment.
        if (random() % 4 == 0) {
            bytes.push_back(static_cast<std::uint8_t>(random()));
            continue;
        }
        const std::uint32_t word = vocabulary[random() % vocabulary.size()];
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    bytes.resize(size);
    return bytes;
}

Bytes app_description(const AppDescription& description) { return description_bytes(description); }

Bytes image(const std::vector<Segment>& segments, const ImageOptions& options) {
    Bytes bytes(HEADER_SIZE, 0);
    bytes[0] = 0xE9;
    bytes[1] = options.segment_count.value_or(static_cast<std::uint8_t>(segments.size()));
    bytes[2] = options.flash_mode;
    bytes[3] = options.flash_size_freq;
    // Without an explicit entry the last segment's load address is used, so application() and
    // bootloader(), which put IRAM last, enter there.
    put_word(bytes, 4, options.entry.value_or(segments.empty() ? 0 : segments.back().load));
    bytes[8] = 0xEE;  // WP pin not used
    bytes[0x0C] = static_cast<std::uint8_t>(options.chip_id);
    bytes[0x0D] = static_cast<std::uint8_t>(options.chip_id >> 8);
    bytes[0x0E] = options.min_revision;
    bytes[0x0F] = static_cast<std::uint8_t>(options.min_revision_full);
    bytes[0x10] = static_cast<std::uint8_t>(options.min_revision_full >> 8);
    bytes[0x11] = static_cast<std::uint8_t>(options.max_revision_full);
    bytes[0x12] = static_cast<std::uint8_t>(options.max_revision_full >> 8);
    std::fill(bytes.begin() + 0x13, bytes.begin() + 0x17, options.reserved);
    bytes[0x17] = options.digest ? 1 : 0;

    std::uint8_t checksum = CHECKSUM_SEED;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const Segment& segment = segments[k];
        append_word(bytes, segment.load);
        const auto length = static_cast<std::uint32_t>(segment.data.size());
        append_word(bytes, k == 0 ? options.first_segment_length.value_or(length) : length);
        bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
        // The checksum is an XOR over segment data alone; headers and padding are left out.
        for (const std::uint8_t byte : segment.data) checksum ^= byte;
    }
    // At least one byte is always added, so the checksum takes the last byte of a 16-byte block
    // without overwriting data: lengths 304 and 312 both grow to 320.
    bytes.resize((bytes.size() / 16 + 1) * 16, 0);
    bytes.back() = checksum ^ options.checksum_xor;
    if (options.digest) {
        // The digest covers all bytes so far, including a falsified header or checksum, so such
        // damage leaves the digest itself valid. Trailing bytes come after it and are not hashed.
        esprom::Sha256Digest digest = esprom::sha256(bytes);
        if (options.wrong_digest) digest[0] ^= 0x01;
        bytes.insert(bytes.end(), digest.begin(), digest.end());
    }
    bytes.insert(bytes.end(), options.trailing.begin(), options.trailing.end());
    return bytes;
}

Bytes application(std::span<const std::uint8_t> payload, const std::optional<AppDescription>& description,
                  const ImageOptions& options) {
    // The description opens the first segment, so it lands at file offset 32, after the 24-byte
    // header and the 8-byte segment header.
    Bytes rodata = description ? description_bytes(*description) : Bytes{};
    const Bytes rest = padded_to_words(payload);
    rodata.insert(rodata.end(), rest.begin(), rest.end());
    return image({{DROM, rodata}, {IRAM, code(0x31)}}, options);
}

Bytes bootloader(std::span<const std::uint8_t> payload, const std::string& sdk, const ImageOptions& options) {
    Bytes data = sdk.empty() ? Bytes{} : bootloader_description(sdk);
    const Bytes rest = padded_to_words(payload);
    data.insert(data.end(), rest.begin(), rest.end());
    return image({{DRAM, data}, {LOADER, code(0x52)}, {IRAM, code(0x73)}}, options);
}

Bytes application_around(std::span<const std::uint8_t> payload, std::size_t size) {
    // The room is a whole number of words, so padded_to_words() adds nothing later and the
    // computed length holds. A `size` below 352 gives room 0 and the smallest application, 352
    // bytes.
    const std::size_t room = payload_for(size, APP_DESCRIPTION_SIZE, CODE_SIZE);
    return fitted(application(cut(payload, room)), size);
}

Bytes bootloader_around(std::span<const std::uint8_t> payload, std::size_t size) {
    // payload_for() counts two segment headers, so the third segment's header is added to the two
    // code blocks: 2 * 16 + 8 = 40.
    const std::size_t room = payload_for(size, BOOTLOADER_DESCRIPTION_SIZE, 2 * CODE_SIZE + SEGMENT_HEADER_SIZE);
    return fitted(bootloader(cut(payload, room)), size);
}

Bytes application_of_size(std::size_t size, std::uint32_t seed) { return application_around(random_bytes(size, seed), size); }

Bytes bootloader_of_size(std::size_t size, std::uint32_t seed) { return bootloader_around(random_bytes(size, seed), size); }

std::vector<Partition> single_app_partitions() {
    return {{"nvs", 0x01, 0x02, 0x9000, 0x6000, 0},
            {"phy_init", 0x01, 0x01, 0xF000, 0x1000, 0},
            {"factory", 0x00, 0x00, 0x10000, 0x100000, 0}};
}

Bytes partition_table(const std::vector<Partition>& partitions, const TableOptions& options) {
    Bytes bytes;
    for (const Partition& partition : partitions) {
        Bytes entry(ENTRY_SIZE, 0);
        entry[0] = 0xAA;
        entry[1] = 0x50;
        entry[2] = partition.type;
        entry[3] = partition.subtype;
        put_word(entry, 4, partition.offset);
        put_word(entry, 8, partition.size);
        put_text(entry, 12, 16, partition.label);
        put_word(entry, 28, partition.flags);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    if (options.md5) {
        // The hash covers the partition entries alone, so it is taken before its own entry is
        // added.
        const std::string digest = esprom::md5_hex(bytes);
        Bytes entry(ENTRY_SIZE, 0xFF);
        entry[0] = 0xEB;
        entry[1] = 0xEB;
        for (std::size_t i = 0; i < 16; ++i) entry[16 + i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
        if (options.wrong_md5) entry[16] ^= 0x01;
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    if (!options.end_marker) {
        // Copies of the last entry fill the whole table: no end is found.
        const Bytes last(bytes.end() - ENTRY_SIZE, bytes.end());
        while (bytes.size() < options.length) bytes.insert(bytes.end(), last.begin(), last.end());
        return bytes;
    }
    // At least one entry of 0xFF follows even when `length` is too small: three partitions and the
    // MD5 entry take 128 bytes, so length 0 gives 160.
    bytes.resize(std::max(options.length, bytes.size() + ENTRY_SIZE), 0xFF);
    return bytes;
}

Bytes partition_table_of_size(std::size_t size, std::uint32_t seed) {
    const std::vector<Partition> partitions = single_app_partitions();
    Bytes bytes = partition_table(partitions, {.length = 0});
    if (bytes.size() < size) {
        const Bytes after = random_bytes(size - bytes.size(), seed);
        bytes.insert(bytes.end(), after.begin(), after.end());
    }
    return bytes;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

namespace {

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

std::string bootloader_pattern(std::size_t size, unsigned seed) {
    return text_of(bootloader_around(bytes_of(pattern(size, seed)), size));
}

std::string application_pattern(std::size_t size, unsigned seed) {
    return text_of(application_around(bytes_of(pattern(size, seed)), size));
}

std::string table_pattern(std::size_t size, unsigned seed) { return text_of(partition_table_of_size(size, seed)); }

}  // namespace imagebuilder
