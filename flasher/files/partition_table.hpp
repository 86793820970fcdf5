// The partition table the bootloader reads at 0x8000: 32-byte entries that
// begin AA 50, an optional MD5 entry, and an end marker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace esprom {

// The standard layout: the ROM starts the bootloader at 0x1000, the bootloader
// reads the table at 0x8000, and the first application sits at 0x10000.
inline constexpr std::uint32_t BOOTLOADER_OFFSET = 0x1000;
inline constexpr std::uint32_t TABLE_OFFSET = 0x8000;
inline constexpr std::uint32_t FIRST_APP_OFFSET = 0x10000;
// The bootloader reads this much; the end marker must come within it.
inline constexpr std::uint32_t TABLE_MAX_LENGTH = 0xC00;

struct Partition {
    std::string label;  // printable characters only
    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;

    std::uint64_t end() const { return std::uint64_t{offset} + size; }
    bool is_app() const;
    // Entries that describe the bootloader or the table itself, which overlap
    // those regions by design.
    bool describes_boot_area() const;
};

struct PartitionTable {
    std::vector<Partition> partitions;
    // What makes the table unreadable to the bootloader, in words that follow
    // "La table des partitions « name » "; empty when it reads well.
    std::string fault;
};

// Reads a table from the first bytes of its file (at most TABLE_MAX_LENGTH are
// looked at). Bytes the file lacks read as 0xFF: the flasher erases the rest
// of the sector, so that is what the bootloader finds there.
PartitionTable read_partition_table(std::span<const std::uint8_t> first_bytes);

// What the bootloader refuses in the table's layout when the table sits at
// `table_offset` in a flash of `flash_size` bytes, in words that follow
// "La table des partitions « name » "; empty when the layout is sound.
std::string layout_fault(const PartitionTable& table, std::uint32_t table_offset, std::uint64_t flash_size);

// "app/factory", "data/nvs", "0x40/0x01" for a custom type.
std::string type_text(const Partition& partition);

}  // namespace esprom
