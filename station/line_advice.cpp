/*
 * Words a board's failure in two ways: a short marked form that sorts the message into a few
 * cases, and a full record that keeps the message but replaces the flasher's advice with the
 * line's. In both, a board that was unplugged is dealt with before the message is quoted. The
 * cases and the advice are recognised by exact French phrases, so they depend on the flasher's
 * wording.
 */
#include "line_advice.hpp"

#include "flasher/run/board_memory.hpp"

#include <array>

namespace {

constexpr std::string_view FAILED_MARK = "❌ ";
constexpr std::string_view SILENT = "muette : rebranchez-la (BOOT si besoin)";
constexpr std::string_view PULLED_OUT = "débranchée trop tôt : rebranchez-la";
constexpr std::string_view REPLUG_FIRST = "rebranchez-la : ";
constexpr std::string_view OTHER_CHIP_START = "La puce de cette carte est un ";
constexpr std::string_view SET_ASIDE = " : mettez-la de côté";
constexpr std::string_view CHIP = "puce ";

// The flasher's ways of saying that no loader answered.
constexpr std::array<std::string_view, 2> SILENT_STARTS = {
    "La carte ne répond pas",
    "La carte a démarré son programme",
};
constexpr std::string_view NOT_AN_ADAPTER = " n'est pas un adaptateur USB : ";

// The flasher's advice and the line's, as they read at the start of a
// sentence and inside one.
struct Advice {
    std::string_view flasher;
    std::string_view line;
};
// The order matters: the last phrase is also the end of the first two. Tried earlier, it would
// replace their tail, and the longer phrases would no longer be found.
constexpr std::array<Advice, 4> ADVICE = {{
    {"Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, puis relancez le programme.",
     "Débranchez-la puis rebranchez-la ; si elle ne répond toujours pas (carte qui ne passe pas seule en mode "
     "téléchargement), maintenez son bouton BOOT en la rebranchant."},
    {"maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, relâchez BOOT, puis relancez le programme.",
     "débranchez-la puis rebranchez-la ; si elle ne répond toujours pas (carte qui ne passe pas seule en mode "
     "téléchargement), maintenez son bouton BOOT en la rebranchant."},
    {" : relancez le téléversement avant d'utiliser la carte.", " : rebranchez-la, elle sera flashée de nouveau."},
    {", puis relancez le programme.", ", puis débranchez-la et rebranchez-la."},
}};

std::string for_the_line(std::string_view message) {
    std::string text(message);
    for (const Advice& advice : ADVICE) {
        for (std::size_t at = text.find(advice.flasher); at != std::string::npos;
             at = text.find(advice.flasher, at + advice.line.size())) {
            text.replace(at, advice.flasher.size(), advice.line);
        }
    }
    return text;
}

// The message's lines joined by spaces, without carriage returns.
std::string one_line(std::string_view message) {
    std::string text;
    for (const char c : message) {
        // Only the LF becomes a space, so "a\r\nb\n" gives "a b" once the trailing space is
        // removed.
        if (c == '\r') continue;
        text += c == '\n' ? ' ' : c;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The first sentence of the message (up to its first ". " or line break).
std::string_view first_sentence(std::string_view message) {
    // npos is the largest value, so the minimum is whichever mark comes first, and npos only when
    // both are missing. The full stop is kept and the line break is not: "Abc. Def" gives "Abc.",
    // "Abc\nDef" gives "Abc".
    const std::size_t end = std::min(message.find('\n'), message.find(". "));
    if (end == std::string_view::npos) return message;
    return message.substr(0, message[end] == '.' ? end + 1 : end);
}

// "ESP32-S3" of "La puce de cette carte est un ESP32-S3 : ...".
std::string_view other_chip(std::string_view message) {
    if (!message.starts_with(OTHER_CHIP_START)) return {};
    std::string_view rest = message.substr(OTHER_CHIP_START.size());
    // Stops at the first space, colon, full stop or line break; with none of them, the whole rest
    // is taken as the name.
    return rest.substr(0, rest.find_first_of(" :.\n"));
}

// The memory's sentence for a board pulled out: rewritten in part when the
// flasher's message says so, untouched otherwise.
bool memory_touched(std::string_view message) { return message.find(esprom::MEMORY_PARTLY_REWRITTEN) != std::string_view::npos; }

}  // namespace

std::string failure_short_form(std::string_view message, bool unplugged) {
    const std::string mark(FAILED_MARK);
    // Comes first because the message no longer matters once the board is out: whatever it says,
    // the advice is to plug the board in again.
    if (unplugged) return mark + std::string(PULLED_OUT);
    for (const std::string_view start : SILENT_STARTS) {
        if (message.starts_with(start)) return mark + std::string(SILENT);
    }
    if (message.find(NOT_AN_ADAPTER) != std::string_view::npos) return mark + std::string(SILENT);
    // The name must be present and at most 12 bytes long: "ESP32-S3", with 8, passes. Otherwise
    // the message falls through to the general form below, which quotes its first sentence.
    if (const std::string_view chip = other_chip(message); !chip.empty() && chip.size() <= 12) {
        return mark + std::string(CHIP) + std::string(chip) + std::string(SET_ASIDE);
    }
    return mark + std::string(REPLUG_FIRST) + std::string(first_sentence(message));
}

std::string failure_record(std::string_view message, bool unplugged) {
    if (unplugged) {
        // Here the message only decides between the two memory sentences; the reason it gives is
        // not recorded.
        return memory_touched(message) ? "débranchée pendant l'écriture. " + for_the_line(esprom::MEMORY_PARTLY_REWRITTEN)
                                       : "débranchée avant l'écriture. " + esprom::MEMORY_UNTOUCHED;
    }
    // Lines are joined before the advice is replaced, so a phrase broken over two lines is still
    // found.
    return for_the_line(one_line(message));
}
