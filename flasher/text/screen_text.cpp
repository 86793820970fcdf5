#include "flasher/text/screen_text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace esprom {
namespace {

// Code point ranges two columns wide on a terminal (East Asian Wide and Full
// width, and the emoji shown wide).
constexpr std::array<std::pair<char32_t, char32_t>, 16> WIDE = {{
    {0x1100, 0x115F},
    {0x231A, 0x231B},
    {0x23E9, 0x23EC},
    {0x2705, 0x2705},
    {0x274C, 0x274C},
    {0x274E, 0x274E},
    {0x2753, 0x2757},
    {0x2E80, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F},
    {0x1F900, 0x1FAFF},
    {0x20000, 0x3FFFD},
}};

// Code points that take no column: combining accents, zero-width spaces and
// joiners, variation selectors.
constexpr std::array<std::pair<char32_t, char32_t>, 4> ZERO = {{
    {0x0300, 0x036F},
    {0x200B, 0x200F},
    {0xFE00, 0xFE0F},
    {0xE0100, 0xE01EF},
}};

constexpr std::string_view OPENING_QUOTE = "«";
constexpr std::string_view CLOSING_QUOTE = "»";
constexpr std::string_view TIGHT_SIGNS = ":;?!";

// The words that measure the number before them: the units and the counted
// things the messages give with a figure ("19,7 s", "24 Kio", "460800 bauds",
// "2 cœurs"). A line never breaks between such a word and its number.
constexpr std::array<std::string_view, 24> UNITS = {
    "s",    "ms",    "min",      "h",       "secondes", "seconde", "minutes", "heures",
    "o",    "octet", "octets",   "Kio",     "Mio",      "Gio",     "Kio/s",   "Mio/s",
    "baud", "bauds", "Hz",       "kHz",     "MHz",      "%",       "cœurs",   "colonnes",
};
// What may close a unit: "(1 Mio)", "en 3,4 s.", "24 Kio ;"
constexpr std::string_view CLOSING_MARKS = ").,;:!?";

bool in(char32_t code, const auto& ranges) {
    for (const auto& [first, last] : ranges) {
        if (code >= first && code <= last) return true;
    }
    return false;
}

// The code point starting at `at`, and where the next one starts; a byte
// that starts no valid sequence counts as one character of its own.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return {byte, at + 1};
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {byte, at + 1};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, at + length};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last space-free piece of `words`, without an opening bracket: "(205".
std::string_view last_piece(std::string_view words) {
    const std::size_t space = words.rfind(' ');
    std::string_view piece = space == std::string_view::npos ? words : words.substr(space + 1);
    while (!piece.empty() && (piece.front() == '(' || piece.front() == '[')) piece.remove_prefix(1);
    return piece;
}

// A figure as the messages write it: digits, a decimal comma or point inside
// ("19,7", "460800", "1.5"); an address such as 0x10000 is a word of its own.
bool is_number(std::string_view piece) {
    if (piece.empty() || !is_digit(piece.front()) || !is_digit(piece.back())) return false;
    for (const char c : piece) {
        if (!is_digit(c) && c != ',' && c != '.') return false;
    }
    return true;
}

// A group of three digits that goes on a figure written with the French
// thousands separator ("1 048 576", "(205 280 octets)").
bool is_thousands_group(std::string_view before, std::string_view word) {
    const std::string_view figure = last_piece(before);
    if (figure.empty() || figure.size() > 3 || !std::ranges::all_of(figure, is_digit)) return false;
    if (word.size() < 3 || !std::ranges::all_of(word.substr(0, 3), is_digit)) return false;
    return word.size() == 3 || CLOSING_MARKS.find(word[3]) != std::string_view::npos;
}

bool is_unit(std::string_view word) {
    while (!word.empty() && CLOSING_MARKS.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return std::ranges::find(UNITS, word) != UNITS.end();
}

// Whether `word` stays on the line of the words before it because it ends a
// figure or gives its unit.
bool goes_with_its_number(std::string_view before, std::string_view word) {
    return (is_number(last_piece(before)) && is_unit(word)) || is_thousands_group(before, word);
}

std::size_t indentation(std::string_view line) {
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    return spaces;
}

// The words of a line between the spaces where it may break: never inside
// French quotation marks' spacing nor before a colon, a semicolon, a question
// or an exclamation mark (« port », "fichier :"), nor between a number and its
// unit or the rest of its digits ("19,7 s", "205 280 octets").
std::vector<std::string> breakable_words(std::string_view line) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view word = line.substr(at, end - at);
        const bool glued = !words.empty() && (words.back().ends_with(OPENING_QUOTE) || word.starts_with(CLOSING_QUOTE) ||
                                              (!word.empty() && std::string_view(TIGHT_SIGNS).find(word.front()) !=
                                                                    std::string_view::npos) ||
                                              goes_with_its_number(words.back(), word));
        if (glued) {
            words.back() += ' ';
            words.back() += word;
        } else {
            words.emplace_back(word);
        }
        at = end + 1;
    }
    return words;
}

std::string wrapped_line(std::string_view line, std::size_t width) {
    if (line.find('\r') != std::string_view::npos || display_width(line) <= width) return std::string(line);
    // Continuation lines keep the indentation, unless it leaves no room.
    const std::size_t indent = indentation(line) * 2 < width ? indentation(line) : 0;
    const std::string margin(indent, ' ');
    std::string text = std::string(line.substr(0, indentation(line)));
    std::size_t used = display_width(text);
    bool words_on_line = false;
    for (const std::string& word : breakable_words(line.substr(indentation(line)))) {
        const std::size_t word_width = display_width(word);
        if (words_on_line && used + 1 + word_width > width) {
            text += '\n';
            text += margin;
            used = indent;
            words_on_line = false;
        }
        if (words_on_line) {
            text += ' ';
            ++used;
        }
        text += word;
        used += word_width;
        words_on_line = true;
    }
    return text;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [code, next] = decode(text, at);
        at = next;
        if (in(code, ZERO)) continue;
        columns += in(code, WIDE) ? 2 : 1;
    }
    return columns;
}

std::string wrap_to_width(std::string_view text, std::size_t width) {
    if (width == 0) return std::string(text);
    std::string shaped;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            shaped += wrapped_line(text.substr(at), width);
            return shaped;
        }
        shaped += wrapped_line(text.substr(at, end - at), width);
        shaped += '\n';
        at = end + 1;
    }
}

}  // namespace esprom
