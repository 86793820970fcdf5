// The figures of the line and chip model a paced SimulatedChip follows, in one
// place, with helpers a benchmark can reuse to compute a lower bound.
#pragma once

#include <chrono>
#include <cstdint>

namespace simchip::model {

using Duration = std::chrono::nanoseconds;

// The line: 8N1 framing costs 10 bits per byte, in both directions.
inline constexpr std::uint32_t BOOT_BAUD = 115200;
inline constexpr std::uint64_t BITS_PER_BYTE = 10;

// The flash: erase units, program unit and their durations.
inline constexpr std::uint32_t SECTOR_BYTES = 4 * 1024;
inline constexpr std::uint32_t ERASE_BLOCK_BYTES = 64 * 1024;
inline constexpr std::uint32_t PAGE_BYTES = 256;
inline constexpr Duration SECTOR_ERASE = std::chrono::milliseconds{45};
inline constexpr Duration BLOCK_ERASE = std::chrono::milliseconds{150};
inline constexpr Duration PAGE_PROGRAM = std::chrono::microseconds{700};

// The chip hashing flash for SPI_FLASH_MD5.
inline constexpr std::uint64_t MIB = 1024 * 1024;
inline constexpr Duration MD5_PER_MIB = std::chrono::milliseconds{125};

// The USB serial adapter's delay before a reply reaches the host, for a
// typical adapter: one round trip per command or data block. A board may set
// its own (Board::adapter_latency): up to 16 ms for an adapter whose latency
// timer stays at its default.
inline constexpr Duration TYPICAL_ADAPTER_DELAY = std::chrono::milliseconds{2};

// Time `bytes` take on the line at `baud`.
constexpr Duration wire_time(std::uint64_t bytes, std::uint32_t baud) {
    const std::uint64_t bits = bytes * BITS_PER_BYTE;
    return std::chrono::seconds{bits / baud} + Duration{(bits % baud) * 1'000'000'000ULL / baud};
}

// Time to erase every sector touched by [offset, offset + size): whole aligned
// 64 KiB blocks where they fit, 4 KiB sectors for the rest.
constexpr Duration erase_time(std::uint32_t offset, std::uint32_t size) {
    if (size == 0) return Duration{0};
    std::uint64_t at = offset / SECTOR_BYTES * std::uint64_t{SECTOR_BYTES};
    const std::uint64_t end = (std::uint64_t{offset} + size + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES;
    Duration total{0};
    while (at < end) {
        if (at % ERASE_BLOCK_BYTES == 0 && at + ERASE_BLOCK_BYTES <= end) {
            total += BLOCK_ERASE;
            at += ERASE_BLOCK_BYTES;
        } else {
            total += SECTOR_ERASE;
            at += SECTOR_BYTES;
        }
    }
    return total;
}

// Time to program one FLASH_DATA block, page by page.
constexpr Duration program_time(std::uint32_t block_bytes) {
    return PAGE_PROGRAM * ((std::uint64_t{block_bytes} + PAGE_BYTES - 1) / PAGE_BYTES);
}

// Time to compute the MD5 of `size` bytes of flash.
constexpr Duration md5_time(std::uint32_t size) {
    return Duration{MD5_PER_MIB.count() * std::uint64_t{size} / MIB};
}

}  // namespace simchip::model
