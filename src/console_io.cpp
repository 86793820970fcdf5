/*
 * Writes the dialogue's text to the console, reads its answers and cleans them up. Standard output
 * goes through console_write, with lines and prompts first wrapped to the terminal's width;
 * standard error is written directly and unwrapped, after an empty console_write that keeps the
 * two in order. trim peels one character at a time from each end, relying on a strict UTF-8
 * decoder so that malformed bytes stay in the answer.
 */
#include "console_io.hpp"

#include "platform/terminal.hpp"

#include "flasher/text/console.hpp"
#include "flasher/text/screen_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace {

constexpr std::string_view LINE_BREAK = "\n";

// The characters that trimming removes, as Unicode code points.
constexpr std::array<char32_t, 29> TRIMMED_CHARACTERS = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E, 0x001F, 0x0020,
    0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_trimmed(char32_t c) {
    return std::find(TRIMMED_CHARACTERS.begin(), TRIMMED_CHARACTERS.end(), c) != TRIMMED_CHARACTERS.end();
}

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `text` (shortest
// form, no surrogates); nothing when the bytes there are not one.
std::optional<Decoded> decode_utf8(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<std::uint8_t>(text[0]);
    std::size_t length = 0;
    char32_t code_point = 0;
    // Smallest code point that needs this length; anything lower is an overlong form. C0 A0 would
    // decode to 0x20, below 0x80, so it is refused rather than trimmed as a space.
    char32_t minimum = 0;
    if (lead < 0x80) return Decoded{lead, 1};
    if ((lead & 0xE0) == 0xC0) { length = 2; code_point = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code_point = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code_point = lead & 0x07; minimum = 0x10000; }
    else return std::nullopt;
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if ((byte & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C2 A0 starts at 0x02, then (0x02 << 6) | 0x20
        // gives 0xA0, the no-break space.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

// The length of a trimmed character at the start of `text`, or 0.
std::size_t trimmed_prefix(std::string_view text) {
    const auto decoded = decode_utf8(text);
    return decoded && is_trimmed(decoded->code_point) ? decoded->length : 0;
}

// The length of a trimmed character at the end of `text`, or 0.
std::size_t trimmed_suffix(std::string_view text) {
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto decoded = decode_utf8(text.substr(text.size() - length));
        // The sequence must fill the whole suffix. For E2 80 83 (U+2003), lengths 1 and 2 start on
        // continuation bytes and fail, and length 3 matches. For 20 80, length 2 decodes just the
        // space, so the stray byte stays and shields it.
        if (decoded && decoded->length == length) return is_trimmed(decoded->code_point) ? length : 0;
    }
    return 0;
}

}  // namespace

std::string shaped_for_screen(std::string_view text) { return esprom::wrap_to_width(text, esprom::standard_output_columns()); }

void write_line(std::string_view text) {
    std::string line(text);
    line += LINE_BREAK;
    console_write(shaped_for_screen(line));
}

void write_empty_line() { console_write(LINE_BREAK); }

void write_error(std::string_view text) {
    // What went to standard output first stays first on a shared console.
    console_write("");
    std::cerr << text;
    std::cerr.flush();
}

std::string prompt(std::string_view text) {
    console_write(shaped_for_screen(text));
    return console_read_line().value_or(std::string{});
}

std::string trim(std::string_view answer) {
    while (const auto length = trimmed_prefix(answer)) answer.remove_prefix(length);
    while (const auto length = trimmed_suffix(answer)) answer.remove_suffix(length);
    return std::string(answer);
}

std::string to_lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

void end_process(int status) {
    console_write("");
    // std::exit does not unwind the stack, so destructors of local objects in the callers do not
    // run; any state they restore must be restored before this call.
    std::exit(status);
}
