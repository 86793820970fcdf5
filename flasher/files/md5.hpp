// MD5 digests, computed as the bytes go by.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace esprom {

class Md5 {
public:
    Md5();
    void update(std::span<const std::uint8_t> bytes);
    // The digest as 32 lower-case hex digits. The object is spent afterwards.
    std::string hex_digest();

private:
    void process_block(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::uint64_t length_ = 0;
};

std::string md5_hex(std::span<const std::uint8_t> bytes);

}  // namespace esprom
