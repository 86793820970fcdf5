/*
 * Computes MD5 digests of byte spans held wholly in memory. md5() runs the full 64-byte blocks
 * straight from the input, then pads the remainder in a local buffer and runs that through the
 * same State. The four state words carry the result from block to block, so blocks must be taken
 * in order. md5_hex() only formats the digest as text.
 */
#include "md5.hpp"

#include <bit>
#include <cstring>

namespace simchip {
namespace {

constexpr std::array<std::uint32_t, 64> SINES = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Four shifts per round, reused in turn: step 17 is in round 1 and takes entry 1 * 4 + 1, a shift
// of 9.
constexpr std::array<int, 16> SHIFTS = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

struct State {
    std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    // Reads exactly 64 bytes, so the caller must have that many at the pointer.
    void block(const std::uint8_t* bytes) {
        std::array<std::uint32_t, 16> m{};
        // Words are built little-endian by shifts, so neither the host's byte order nor the
        // alignment of the input matters.
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                   std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
        std::uint32_t aa = a, bb = b, cc = c, dd = d;
        for (int i = 0; i < 64; ++i) {
            const int round = i / 16;
            std::uint32_t f = 0;
            int g = 0;
            switch (round) {
            case 0: f = (bb & cc) | (~bb & dd); g = i; break;
            // From here on each round visits all 16 words in another order: steps 16, 17 and 18
            // read words 1, 6 and 11.
            case 1: f = (dd & bb) | (~dd & cc); g = (5 * i + 1) % 16; break;
            case 2: f = bb ^ cc ^ dd; g = (3 * i + 5) % 16; break;
            default: f = cc ^ (bb | ~dd); g = (7 * i) % 16; break;
            }
            // The sums rely on unsigned arithmetic wrapping modulo 2^32.
            const std::uint32_t rotated = std::rotl(aa + f + SINES[i] + m[g], SHIFTS[round * 4 + i % 4]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = bb + rotated;
        }
        // Adding to the earlier state, rather than replacing it, chains this block to those before
        // it.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
};

}  // namespace

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) {
    State state;
    // Rounds down to full blocks: 150 bytes give 128 here and leave 22 for the tail.
    std::size_t whole = data.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64) state.block(data.data() + at);

    // The tail, the 0x80 marker, zeros, then the length in bits: one or two blocks.
    std::array<std::uint8_t, 128> tail{};
    const std::size_t rest = data.size() - whole;
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (rest != 0) std::memcpy(tail.data(), data.data() + whole, rest);
    tail[rest] = 0x80;
    // The marker and the length need 9 bytes, so a rest of 55 just fills one block and 56 spills
    // into a second.
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    const std::uint64_t bits = std::uint64_t{data.size()} * 8;
    // The length goes into the last 8 bytes, lowest byte first.
    for (int i = 0; i < 8; ++i) tail[tail_size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t at = 0; at < tail_size; at += 64) state.block(tail.data() + at);

    std::array<std::uint8_t, 16> digest{};
    const std::array<std::uint32_t, 4> words = {state.a, state.b, state.c, state.d};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    return digest;
}

std::string md5_hex(std::span<const std::uint8_t> data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : md5(data)) {
        // High nibble first and zeros kept, so the text is always 32 characters: 0x0A becomes
        // "0a".
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0F]);
    }
    return hex;
}

}  // namespace simchip
