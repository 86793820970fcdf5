/*
 * Turns the raw bytes of a partition table into a list of partitions, then judges that list in a
 * second, separate step. read_partition_table tells 32-byte entries apart by their first bytes and
 * stops at an end marker or at the first fault; layout_fault then tests alignment, position and
 * overlap against a given flash. Both report one fault at most, worded as the tail of a French
 * sentence, with an empty string for none. layout_fault does not look at the fault already stored
 * in the table, so that one has to be checked separately.
 */
#include "flasher/files/partition_table.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/md5.hpp"
#include "flasher/run/progress.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace esprom {
namespace {

constexpr std::size_t ENTRY_SIZE = 32;
constexpr std::size_t LABEL_AT = 12;
constexpr std::size_t LABEL_SIZE = 16;
constexpr std::size_t MD5_AT = 16;
constexpr std::size_t MD5_SIZE = 16;

constexpr std::uint8_t TYPE_APP = 0x00;
constexpr std::uint8_t TYPE_DATA = 0x01;
constexpr std::uint8_t TYPE_BOOTLOADER = 0x02;
constexpr std::uint8_t TYPE_TABLE = 0x03;

// Serves twice in layout_fault: as the step partitions must start on, and as the room kept for the
// table itself.
constexpr std::uint32_t SECTOR_ALIGNMENT = 0x1000;
constexpr std::uint32_t APP_ALIGNMENT = 0x10000;

enum class EntryKind { partition, md5, end, other };

// Four 0xFF bytes are enough for an end marker; the rest of the entry is not looked at. An entry
// that starts FF FF 00 is "other", which makes the table faulty.
EntryKind kind_of(std::span<const std::uint8_t> entry) {
    if (entry[0] == 0xAA && entry[1] == 0x50) return EntryKind::partition;
    if (entry[0] == 0xEB && entry[1] == 0xEB) return EntryKind::md5;
    if (std::all_of(entry.begin(), entry.begin() + 4, [](std::uint8_t b) { return b == 0xFF; })) return EntryKind::end;
    return EntryKind::other;
}

// Little-endian: the bytes 00 00 01 00 give 0x10000. Needs four readable bytes from `at` on.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

std::string label_of(std::span<const std::uint8_t> entry) {
    std::string label;
    for (std::size_t i = LABEL_AT; i < LABEL_AT + LABEL_SIZE && entry[i] != 0; ++i) {
        label += entry[i] >= 0x20 && entry[i] < 0x7F ? static_cast<char>(entry[i]) : '?';
    }
    return label;
}

// Lower case and two digits per byte matter here: the result is compared as text with what md5_hex
// returns.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        std::array<char, 4> digits{};
        std::snprintf(digits.data(), digits.size(), "%02x", byte);
        text += digits.data();
    }
    return text;
}

// Shows the last address inside the partition, not the one after it: offset 0x9000 with size
// 0x6000 ends at 0xEFFF.
std::string range_text(const Partition& partition) {
    return hex_address(partition.offset) + " à " + hex_address(partition.end() - 1);
}

// Indexed by the subtype byte in type_text, so the order is part of the meaning: subtype 2 is
// "nvs".
constexpr std::array<const char*, 7> DATA_SUBTYPES = {"ota", "phy", "nvs", "coredump", "nvs_keys", "efuse", "undefined"};

}  // namespace

bool Partition::is_app() const { return type == TYPE_APP; }

bool Partition::describes_boot_area() const { return type == TYPE_BOOTLOADER || type == TYPE_TABLE; }

std::string type_text(const Partition& partition) {
    std::array<char, 16> number{};
    // Returns a copy, because the default case calls this twice in one expression and both calls
    // write to the same buffer.
    const auto hex = [&](std::uint8_t value) {
        std::snprintf(number.data(), number.size(), "0x%02X", value);
        return std::string(number.data());
    };
    const std::uint8_t sub = partition.subtype;
    switch (partition.type) {
    case TYPE_APP:
        if (sub == 0x00) return "app/factory";
        // OTA slots are numbered from 0x10: subtype 0x12 gives "app/ota_2".
        if (sub >= 0x10 && sub <= 0x1F) return "app/ota_" + std::to_string(sub - 0x10);
        if (sub == 0x20) return "app/test";
        return "app/" + hex(sub);
    case TYPE_DATA:
        if (sub < DATA_SUBTYPES.size()) return std::string("data/") + DATA_SUBTYPES[sub];
        if (sub == 0x80) return "data/esphttpd";
        if (sub == 0x81) return "data/fat";
        if (sub == 0x82) return "data/spiffs";
        if (sub == 0x83) return "data/littlefs";
        return "data/" + hex(sub);
    case TYPE_BOOTLOADER:
        return "bootloader/" + hex(sub);
    case TYPE_TABLE:
        return "partition_table/" + hex(sub);
    default:
        return hex(partition.type) + "/" + hex(sub);
    }
}

PartitionTable read_partition_table(std::span<const std::uint8_t> first_bytes) {
    std::array<std::uint8_t, TABLE_MAX_LENGTH> bytes{};
    // The fill comes before the copy, so a file cut in the middle of an entry still gives whole
    // entries to read, and an empty file starts with an end marker.
    bytes.fill(0xFF);
    const std::size_t present = std::min<std::size_t>(first_bytes.size(), bytes.size());
    std::copy_n(first_bytes.begin(), present, bytes.begin());

    PartitionTable table;
    bool has_md5 = false;
    // TABLE_MAX_LENGTH is a multiple of ENTRY_SIZE (0xC00 / 32 = 96 entries), so subspan stays
    // within the buffer. Partitions read before a fault remain in the returned table.
    for (std::size_t at = 0; at < bytes.size(); at += ENTRY_SIZE) {
        const auto entry = std::span<const std::uint8_t>(bytes).subspan(at, ENTRY_SIZE);
        const std::size_t number = at / ENTRY_SIZE + 1;
        switch (kind_of(entry)) {
        case EntryKind::end:
            if (table.partitions.empty()) table.fault = "est vide : elle ne décrit aucune partition";
            return table;
        case EntryKind::partition:
            table.partitions.push_back({label_of(entry), entry[2], entry[3], word_at(entry, 4), word_at(entry, 8)});
            break;
        case EntryKind::md5: {
            const std::string expected = hex_bytes(entry.subspan(MD5_AT, MD5_SIZE));
            // The digest covers the bytes before its own entry: with four partitions ahead of it,
            // `at` is 128 and the first 128 bytes are hashed. The entry is optional; without one,
            // the loop reaches the end marker with no digest check. Partitions that follow it are
            // still read, but no digest covers them.
            const std::string actual = md5_hex(std::span<const std::uint8_t>(bytes).first(at));
            // Tested before the comparison, so a second MD5 entry is reported as a duplicate even
            // when its digest matches.
            if (has_md5) {
                table.fault = "est abîmée : elle porte deux empreintes MD5 (la seconde à l'entrée " + std::to_string(number) + ")";
                return table;
            }
            if (expected != actual) {
                table.fault = "est abîmée : son contenu ne correspond pas à son empreinte MD5 (MD5 " + actual +
                              " au lieu de " + expected + ")";
                return table;
            }
            has_md5 = true;
            break;
        }
        case EntryKind::other: {
            std::array<char, 32> start{};
            std::snprintf(start.data(), start.size(), "0x%02X 0x%02X", entry[0], entry[1]);
            table.fault = "est abîmée : son entrée " + std::to_string(number) +
                          " n'est pas une partition (elle commence par " + start.data() + " au lieu de 0xAA 0x50)";
            return table;
        }
        }
    }
    // Reached when none of the 96 entries is an end marker, so a table can describe at most 95
    // partitions and still read well.
    table.fault = "est abîmée : elle n'a pas de fin dans ses " + group_digits(TABLE_MAX_LENGTH) + " premiers octets (" +
                  hex_address(TABLE_MAX_LENGTH) + ")";
    return table;
}

std::string layout_fault(const PartitionTable& table, std::uint32_t table_offset, std::uint64_t flash_size) {
    // In 64 bits, so that a table near the top of the 32-bit range does not wrap. A table at
    // 0x8000 gives 0x9000 as the first usable address.
    const std::uint64_t first_free = std::uint64_t{table_offset} + SECTOR_ALIGNMENT;
    for (const Partition& partition : table.partitions) {
        const std::string name = in_quotes(partition.label);
        // Alignment comes before the boot area exemption below, so entries for the bootloader or
        // the table must be aligned too.
        if (partition.offset % SECTOR_ALIGNMENT != 0) {
            return "est invalide : la partition " + name + " commence à " + hex_address(partition.offset) +
                   ", qui n'est pas un multiple de 4 Kio (0x1000)";
        }
        if (partition.is_app() && partition.offset % APP_ALIGNMENT != 0) {
            return "est invalide : la partition d'application " + name + " commence à " + hex_address(partition.offset) +
                   ", qui n'est pas un multiple de 64 Kio (0x10000)";
        }
        // The size rule is for applications alone; a data partition may have a size that is no
        // multiple of 4 KiB.
        if (partition.is_app() && partition.size % SECTOR_ALIGNMENT != 0) {
            return "est invalide : la partition d'application " + name + " a une taille de " +
                   hex_address(partition.size) + " octets, qui n'est pas un multiple de 4 Kio (0x1000)";
        }
        if (partition.describes_boot_area()) continue;
        if (partition.offset < first_free) {
            return "est invalide : la partition " + name + " commence à " + hex_address(partition.offset) +
                   ", sur la table des partitions ou avant elle (au plus tôt " + hex_address(first_free) + ")";
        }
        // end() is a 64-bit sum one past the last byte: a partition that stops exactly at the end
        // of the flash passes, and offset 0xFFFFF000 with size 0x2000 is caught instead of
        // wrapping to a small address.
        if (partition.end() > flash_size) {
            return "est invalide : la partition " + name + " va jusqu'à " + hex_address(partition.end() - 1) +
                   ", au-delà d'une mémoire flash de " + group_digits(flash_size / (1024 * 1024)) + " Mio";
        }
    }
    // Compares pairs rather than neighbours because entries need not be sorted by offset. The
    // quadratic cost is small for the few dozen entries a table can hold.
    for (std::size_t a = 0; a < table.partitions.size(); ++a) {
        for (std::size_t b = a + 1; b < table.partitions.size(); ++b) {
            const Partition& first = table.partitions[a];
            const Partition& second = table.partitions[b];
            if (first.describes_boot_area() || second.describes_boot_area()) continue;
            // Ranges are half-open, so partitions may touch: one from 0x9000 to 0xF000 and another
            // starting at 0xF000 do not overlap.
            if (first.offset < second.end() && second.offset < first.end()) {
                return "est invalide : les partitions " + in_quotes(first.label) + " (" + range_text(first) + ") et " +
                       in_quotes(second.label) + " (" + range_text(second) + ") se chevauchent";
            }
        }
    }
    return "";
}

}  // namespace esprom
