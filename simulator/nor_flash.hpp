// A NOR flash chip: erasing sets whole 4 KiB sectors to FF, programming can
// only clear bits (new = old AND data), and one byte may hold a stuck bit.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace simchip {

class NorFlash {
public:
    // `initial`: empty for an erased chip, else `size` bytes.
    // `stuck_bit_at`: address whose bit 0 always programs as 0, or -1.
    NorFlash(std::vector<std::uint8_t> initial, long stuck_bit_at, std::uint32_t size);

    // Erases every sector touched by [offset, offset + size); returns how many.
    unsigned erase(std::uint32_t offset, std::uint32_t size);

    // Programs `data` at `address` and reads it back: false when what reads
    // back differs from `data`. The stuck bit is invisible to this check.
    bool program(std::uint32_t address, std::span<const std::uint8_t> data);

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    long stuck_bit_at_;
};

}  // namespace simchip
