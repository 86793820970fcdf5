/*
 * Computes SHA-256 over input that arrives in pieces of any size. update cuts the input into
 * 64-byte blocks and process_block folds each into state_; what does not fill a block waits in
 * buffer_. length_ counts the bytes taken in, and its remainder modulo 64 tells how many are
 * waiting. digest sends the padding through update as well, which changes the state, so it can be
 * called once per object.
 */
#include "flasher/files/sha256.hpp"

#include <cstring>

namespace esprom {
namespace {

constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `count` must lie between 1 and 31: with 0, the left shift would be by 32, which is undefined for
// a 32-bit value.
constexpr std::uint32_t rotate_right(std::uint32_t value, std::uint32_t count) {
    return (value >> count) | (value << (32 - count));
}

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::process_block(const std::uint8_t* block) {
    std::array<std::uint32_t, 64> schedule{};
    for (std::size_t i = 0; i < 16; ++i) {
        // SHA-256 reads its words big-endian, whatever the byte order of the host.
        schedule[i] = std::uint32_t(block[i * 4]) << 24 | std::uint32_t(block[i * 4 + 1]) << 16 |
                      std::uint32_t(block[i * 4 + 2]) << 8 | std::uint32_t(block[i * 4 + 3]);
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotate_right(schedule[i - 15], 7) ^ rotate_right(schedule[i - 15], 18) ^ (schedule[i - 15] >> 3);
        const std::uint32_t s1 = rotate_right(schedule[i - 2], 17) ^ rotate_right(schedule[i - 2], 19) ^ (schedule[i - 2] >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    // These are copies, not references: state_ must keep its old value through the rounds, since
    // the result is added to it at the end.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + schedule[i];
        const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> worked = {a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i) state_[i] += worked[i];
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // Has to be read before length_ grows, or it would no longer give the number of bytes waiting.
    std::size_t used = length_ % 64;
    length_ += bytes.size();
    // Whole blocks straight from the input when nothing is waiting.
    while (!bytes.empty()) {
        if (used == 0 && bytes.size() >= 64) {
            process_block(bytes.data());
            bytes = bytes.subspan(64);
            continue;
        }
        // Tops up the waiting block. With 10 bytes waiting and 100 arriving, 54 complete a block
        // and the other 46 stay in buffer_ for the next call.
        const std::size_t take = std::min(bytes.size(), 64 - used);
        std::memcpy(buffer_.data() + used, bytes.data(), take);
        bytes = bytes.subspan(take);
        used += take;
        if (used == 64) {
            process_block(buffer_.data());
            used = 0;
        }
    }
}

Sha256Digest Sha256::digest() {
    // Taken before any padding, because update adds the padding to length_ too.
    const std::uint64_t bit_length = length_ * 8;
    const std::array<std::uint8_t, 1> marker = {0x80};
    update(marker);
    const std::array<std::uint8_t, 64> zeros{};
    const std::size_t used = length_ % 64;
    // Zeros up to 56 modulo 64 leave just the 8 bytes the length needs. A 3-byte message has 4
    // bytes waiting after the marker and gets 52 zeros; a 60-byte one has 61, too many for the
    // length to fit, so 59 zeros carry it into another block.
    update(std::span(zeros).first(used <= 56 ? 56 - used : 120 - used));
    std::array<std::uint8_t, 8> length_bytes{};
    for (std::size_t i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(bit_length >> (8 * (7 - i)));
    // Completes the last block, so update processes it here and state_ is final.
    update(length_bytes);

    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t b = 0; b < 4; ++b) digest[i * 4 + b] = static_cast<std::uint8_t>(state_[i] >> (8 * (3 - b)));
    }
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.digest();
}

}  // namespace esprom
