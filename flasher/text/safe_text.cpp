/*
 * Walks the text from its front one character at a time, copying it or putting REPLACEMENT_SIGN in
 * its place. sequence_length validates and sizes the next sequence, then is_control judges it.
 * Both helpers read byte 0 unchecked and rely on the loop in safe_text to pass them a view that is
 * not empty.
 */
#include "flasher/text/safe_text.hpp"

#include <cstdint>

namespace esprom {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// is not one.
std::size_t sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) return 1;
    // C0 and C1 could only start two-byte forms of values below 0x80, so beginning at C2 already
    // refuses those overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // E0 80 AF carries 0x2F, below 0x800, so it is overlong; ED A0 80 carries 0xD800, a surrogate.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return 0;
    return length;
}

bool is_control(std::string_view character) {
    const auto lead = static_cast<std::uint8_t>(character[0]);
    if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
    // C1 controls, U+0080 to U+009F: C2 80 to C2 9F (some terminals take U+009B for an escape).
    return character.size() == 2 && lead == 0xC2 && static_cast<std::uint8_t>(character[1]) < 0xA0;
}

}  // namespace

std::string safe_text(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequence_length(text);
        if (length == 0) {
            safe += REPLACEMENT_SIGN;
            // Dropping a single byte keeps a good character that follows a broken lead: E2 41
            // gives the sign, then "A".
            text.remove_prefix(1);
            continue;
        }
        const std::string_view character = text.substr(0, length);
        if (is_control(character)) {
            safe += REPLACEMENT_SIGN;
        } else {
            safe += character;
        }
        text.remove_prefix(length);
    }
    return safe;
}

}  // namespace esprom
