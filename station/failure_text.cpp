/*
 * Cuts a flasher message down to its first line and, when a later line speaks of the board's
 * memory, that line too. failure_summary picks the lines and hands each one to advice_for_station,
 * which swaps closing advice found in a fixed table. The matching is byte for byte, so a change in
 * the flasher's wording must be repeated here.
 */
#include "failure_text.hpp"

#include <array>

namespace {

constexpr std::string_view MEMORY_LINE_START = "La mémoire de la carte ";

struct Advice {
    std::string_view flasher;  // how the flasher ends the sentence
    std::string_view station;  // how the station ends it
};

constexpr std::array<Advice, 2> ADVICE = {{
    {", puis relancez le programme.", " : elle sera reprise au lot suivant."},
    {" : relancez le téléversement avant d'utiliser la carte.", " : rebranchez-la, elle sera reprise au lot suivant."},
}};

std::string_view without_carriage_return(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

std::string advice_for_station(std::string_view sentence) {
    for (const Advice& advice : ADVICE) {
        // Matches only at the very end, which is why callers strip a trailing carriage return
        // first; a sentence without known advice comes back unchanged.
        if (sentence.ends_with(advice.flasher)) {
            sentence.remove_suffix(advice.flasher.size());
            return std::string(sentence) + std::string(advice.station);
        }
    }
    return std::string(sentence);
}

std::string failure_summary(std::string_view message) {
    const std::string_view first = without_carriage_return(message.substr(0, message.find('\n')));
    std::string summary = advice_for_station(first);
    // `start` sits on the line break before the line being read: for "A\nB" it is 1, `end` is npos
    // and the line is "B". A message of one line skips the loop.
    for (std::size_t start = message.find('\n'); start != std::string_view::npos;) {
        const std::size_t end = message.find('\n', start + 1);
        const std::string_view line =
            without_carriage_return(message.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        if (line.starts_with(MEMORY_LINE_START)) {
            summary += ' ';
            summary += advice_for_station(line);
            break;
        }
        start = end;
    }
    return summary;
}
