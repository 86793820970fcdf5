/*
 * Converts between UTF-16 and UTF-8 so that UTF-16 text comes back unchanged even when ill-formed.
 * One way, surrogate pairs are joined and append_utf8 writes the code point; the other way, decode
 * reads a sequence and append_utf16 splits large code points again. A lone surrogate passes
 * through both as an ordinary value below 0x10000.
 */
#include "flasher/text/utf16.hpp"

#include <cstdint>

namespace esprom {
namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Nothing is checked here: the caller keeps code_point at 0x10FFFF or less. 0xE9 takes the
// two-byte branch and gives C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
    } else {
        // What remains fits 20 bits, ten for each half: 0x1F600 leaves 0xF600, which gives D83D
        // then DE00.
        code_point -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (code_point >> 10));
        out += static_cast<char16_t>(0xDC00 | (code_point & 0x3FF));
    }
}

// The length of the UTF-8 sequence starting at `text[0]` and the code point it
// carries (a surrogate allowed), or a length of 0 when the bytes are not one.
struct Sequence {
    // The default 0 marks a refusal, so it must be tested before the length is used to advance:
    // removing 0 bytes would loop for ever.
    std::size_t length = 0;
    char32_t code_point = 0;
};

Sequence decode(std::string_view text) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    if (lead < 0x80) return {1, lead};
    if ((lead & 0xE0) == 0xC0) { length = 2; code_point = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code_point = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code_point = lead & 0x07; minimum = 0x10000; }
    else return {};
    if (text.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if ((byte & 0xC0) != 0x80) return {};
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    // minimum is the least value that needs this many bytes, so C0 80, which carries 0, is
    // refused. Surrogates are let through on purpose: ED A0 80 must come back as 0xD800.
    if (code_point < minimum || code_point > 0x10FFFF) return {};
    return {length, code_point};
}

}  // namespace

std::string utf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // The bound is tested before the next unit is read; a high surrogate at the very end
        // counts as lone.
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more units than it has bytes, and a bad byte
    // gives one.
    out.reserve(text.size());
    while (!text.empty()) {
        const Sequence sequence = decode(text);
        if (sequence.length == 0) {
            out += REPLACEMENT;
            text.remove_prefix(1);
            continue;
        }
        append_utf16(out, sequence.code_point);
        text.remove_prefix(sequence.length);
    }
    return out;
}

}  // namespace esprom
