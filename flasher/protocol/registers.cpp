/*
 * Turns a register address into its trace label: eFuse words are computed from their offset, other
 * registers matched exactly in a fixed table.
 */
#include "flasher/protocol/registers.hpp"

#include <array>

namespace esprom::reg {
namespace {

struct Named {
    std::uint32_t address;
    const char* name;
};

// The size must equal the number of entries: a spare one would be zeroed, its null name matching
// address 0.
constexpr std::array<Named, 10> NAMED = {{
    {CHIP_DETECT, "chip id"},
    {APB_CTRL_DATE, "APB_CTRL DATE"},
    {SPI1_CMD, "SPI1 CMD"},
    {SPI1_CTRL, "SPI1 CTRL"},
    {SPI1_USER, "SPI1 USER"},
    {SPI1_USER1, "SPI1 USER1"},
    {SPI1_USER2, "SPI1 USER2"},
    {SPI1_MOSI_DLEN, "SPI1 MOSI_DLEN"},
    {SPI1_MISO_DLEN, "SPI1 MISO_DLEN"},
    {SPI1_W0, "SPI1 W0"},
}};

}  // namespace

std::string register_name(std::uint32_t address) {
    // 0x3FF5A00C is 12 bytes in, so 12 / 4 gives "efuse w3"; 0x3FF5A01C is already past w6.
    if (address >= EFUSE_BLOCK0 && address < efuse_word(EFUSE_WORDS) && address % 4 == 0) {
        return "efuse w" + std::to_string((address - EFUSE_BLOCK0) / 4);
    }
    for (const Named& named : NAMED) {
        if (named.address == address) return named.name;
    }
    return "";
}

}  // namespace esprom::reg
