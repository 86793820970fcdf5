/*
 * Keeps the flash's contents in one byte vector whose length is fixed at construction. erase()
 * puts sectors back to FF and program() ANDs data into them, so a region has to be erased before
 * new data can be relied on to read back equal. Neither call takes a lock.
 */
#include "nor_flash.hpp"

#include <algorithm>
#include <stdexcept>

#include "simulated_chip.hpp"
#include "timing_model.hpp"

namespace simchip {

NorFlash::NorFlash(std::vector<std::uint8_t> initial, long stuck_bit_at, std::uint32_t size)
    : bytes_(std::move(initial)), stuck_bit_at_(stuck_bit_at) {
    if (bytes_.empty()) bytes_.assign(size, 0xFF);
    if (bytes_.size() != size) throw std::invalid_argument("initial flash must hold the flash's size in bytes");
}

unsigned NorFlash::erase(std::uint32_t offset, std::uint32_t size) {
    if (size == 0) return 0;
    constexpr std::uint64_t SECTOR = model::SECTOR_BYTES;
    const std::uint64_t begin = offset / SECTOR * SECTOR;
    // Rounded up in 64 bits, so offset plus size cannot wrap: 2 bytes at 0x1FFF span 0x1000 to
    // 0x3000, two sectors.
    const std::uint64_t end = std::min<std::uint64_t>((std::uint64_t{offset} + size + SECTOR - 1) / SECTOR * SECTOR,
                                                      bytes_.size());
    if (begin >= end) return 0;
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(begin), bytes_.begin() + static_cast<std::ptrdiff_t>(end),
              std::uint8_t{0xFF});
    return static_cast<unsigned>((end - begin) / SECTOR);
}

bool NorFlash::program(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (std::uint64_t{address} + data.size() > bytes_.size()) throw std::out_of_range("program past the flash end");
    bool matches = true;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const long at = static_cast<long>(address + i);
        std::uint8_t& cell = bytes_[address + i];
        cell &= data[i];
        const std::uint8_t invisible = at == stuck_bit_at_ ? 0x01 : 0x00;
        cell &= static_cast<std::uint8_t>(~invisible);
        // At the stuck address bit 0 is set on both sides, so losing it still matches. Elsewhere
        // 0F over F0 leaves 00 and fails.
        if ((cell | invisible) != (data[i] | invisible)) matches = false;
    }
    return matches;
}

}  // namespace simchip
