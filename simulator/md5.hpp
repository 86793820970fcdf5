// MD5 (RFC 1321), as the chip computes it for SPI_FLASH_MD5.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace simchip {

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);

// The digest as 32 lowercase hexadecimal characters.
std::string md5_hex(std::span<const std::uint8_t> data);

}  // namespace simchip
