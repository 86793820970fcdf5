// The chip registers the flasher reads and writes, by address, and their
// names for the trace ("efuse w3", "SPI1 USER2").
#pragma once

#include <cstdint>
#include <string>

namespace esprom::reg {

inline constexpr std::uint32_t CHIP_DETECT = 0x40001000;

// eFuse BLOCK0, read words w0..w6.
inline constexpr std::uint32_t EFUSE_BLOCK0 = 0x3FF5A000;
inline constexpr std::size_t EFUSE_WORDS = 7;
constexpr std::uint32_t efuse_word(std::size_t index) { return EFUSE_BLOCK0 + 4 * static_cast<std::uint32_t>(index); }

// Bit 31 is the third revision bit.
inline constexpr std::uint32_t APB_CTRL_DATE = 0x3FF6607C;

// SPI1, the controller that reaches the flash for writing.
inline constexpr std::uint32_t SPI1 = 0x3FF42000;
inline constexpr std::uint32_t SPI1_CMD = SPI1 + 0x00;
inline constexpr std::uint32_t SPI1_CTRL = SPI1 + 0x08;
inline constexpr std::uint32_t SPI1_USER = SPI1 + 0x1C;
inline constexpr std::uint32_t SPI1_USER1 = SPI1 + 0x20;
inline constexpr std::uint32_t SPI1_USER2 = SPI1 + 0x24;
inline constexpr std::uint32_t SPI1_MOSI_DLEN = SPI1 + 0x28;
inline constexpr std::uint32_t SPI1_MISO_DLEN = SPI1 + 0x2C;
inline constexpr std::uint32_t SPI1_W0 = SPI1 + 0x80;

// "efuse w3", "SPI1 USER2", "chip id", ...; empty for a register without a name here.
std::string register_name(std::uint32_t address);

}  // namespace esprom::reg
