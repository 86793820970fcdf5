// SHA-256 digests, computed as the bytes go by (the digest some images carry
// after their checksum).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace esprom {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    // The object is spent afterwards.
    Sha256Digest digest();

private:
    void process_block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::uint64_t length_ = 0;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace esprom
