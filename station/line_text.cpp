/*
 * Builds the French sentences of the line from strings and counts, without any state.
 * failure_text() picks the first line of the flasher's message and its line on the board's memory,
 * and passes each through for_the_line(), which swaps advice meant for a single run for advice
 * that suits the line. fitted_to() measures text in UTF-8 characters, so accents do not shorten
 * what is shown.
 */
#include "line_text.hpp"

#include "flasher/run/board_memory.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/flash_error.hpp"

#include <array>

namespace {

constexpr std::string_view MEMORY_LINE_START = "La mémoire de la carte ";

struct Advice {
    std::string_view flasher;  // how the flasher ends the sentence
    std::string_view line;     // how the continuous line ends it
};

// Each `flasher` ending must match the message byte for byte, final full stop included; otherwise
// for_the_line() leaves the sentence with its advice unchanged.
constexpr std::array<Advice, 2> ADVICE = {{
    {", puis relancez le programme.", " : débranchez-la puis rebranchez-la pour la reprendre."},
    {" : relancez le téléversement avant d'utiliser la carte.", " : rebranchez-la, elle sera flashée de nouveau."},
}};

std::string_view without_carriage_return(std::string_view line) {
    // A '\r' left at the end would keep the endings in ADVICE from matching.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string for_the_line(std::string_view sentence) {
    for (const Advice& advice : ADVICE) {
        if (sentence.ends_with(advice.flasher)) {
            sentence.remove_suffix(advice.flasher.size());
            return std::string(sentence) + std::string(advice.line);
        }
    }
    return std::string(sentence);
}

// The message's line on the board's memory; empty when it has none.
std::string_view memory_line(std::string_view message) {
    for (std::size_t start = 0; start < message.size();) {
        // On a last line without a newline, find() gives npos and min() brings it back to the
        // message's end; start then passes size() and the loop stops.
        const std::size_t end = std::min(message.find('\n', start), message.size());
        const std::string_view line = without_carriage_return(message.substr(start, end - start));
        // The view returned points into the message, so it must not outlive it.
        if (line.starts_with(MEMORY_LINE_START)) return line;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::string hour_minute(std::string_view journal_date) {
    const std::size_t between = journal_date.find_first_of(" T");
    if (between == std::string_view::npos) return std::string(journal_date);
    // In "2026-12-16T10:11:12" the T is at 10, and the 5 characters from 11 are "10:11". A date
    // without a separator is returned whole.
    return std::string(journal_date.substr(between + 1, 5));
}

std::string succeeded_text() { return "vérifiée, " + std::string(DONE_UNPLUG); }

std::string already_flashed_text(std::string_view at_hour_minute) {
    return "déjà flashée à " + std::string(at_hour_minute) + " : " + std::string(UNPLUG);
}

std::string up_to_date_text() { return "déjà à jour : " + std::string(UNPLUG); }

std::string failure_text(std::string_view message) {
    const std::string_view first = without_carriage_return(message.substr(0, message.find('\n')));
    std::string text = for_the_line(first);
    const std::string_view memory = memory_line(message);
    // When the first line is itself the one on the memory, it is said only once.
    if (!memory.empty() && memory != first) text += " " + for_the_line(memory);
    return text.empty() ? "échec du téléversement." : text;
}

std::string fitted_to(std::string_view text, std::size_t width) {
    // In UTF-8 the bytes after a character's first have 10 as their top two bits, so the others
    // count the characters.
    const auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t count = 0;
    for (const char c : text) count += starts_character(c) ? 1 : 0;
    if (count <= width) return std::string(text);
    if (width == 0) return {};
    std::size_t kept = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        // Stops at the start of character number `width`, leaving room for the "…".
        // "téléversement" at width 5 keeps "télé", 4 characters in 6 bytes, and becomes "télé…".
        if (starts_character(text[at]) && kept++ == width - 1) break;
    }
    return std::string(text.substr(0, at)) + "…";
}

std::string unrecorded_text(std::span<const std::string> boards, std::size_t count, std::string_view journal_path,
                            bool held_elsewhere) {
    std::string list;
    for (const std::string& board : boards) list += (list.empty() ? "" : ", ") + board;
    // `boards` may hold only the first of them: 10 names for a count of 12 end with "et 2 autres".
    if (count > boards.size()) list += " et " + esprom::group_digits(count - boards.size()) + " autres";
    const std::string why =
        held_elsewhere ? "un autre programme tenait le fichier verrouillé. Notez ces cartes à la main."
                       : "le fichier est peut-être ouvert dans un tableur, ou le disque est plein, ou la taille des "
                         "fichiers est limitée par le système.";
    return "❌ Le journal " + esprom::in_quotes(std::string(journal_path)) + " n'a pas reçu la ligne de " +
           esprom::group_digits(count) + (count == 1 ? " carte : " : " cartes : ") + list + ". Raison : " + why;
}
