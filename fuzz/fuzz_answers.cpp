// Bytes typed at the console: the whole input, and each line of it as the
// console reads it (no line break, one carriage return dropped), go through
// trim, to_lower_ascii, menu_choice and confirms_full_rewrite.
#include "console_io.hpp"
#include "dialogue.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Aborting makes the fuzzer keep the input as a crash, and unlike assert this still works when
// NDEBUG is defined.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool is_upper_ascii(char c) { return c >= 'A' && c <= 'Z'; }

// Holds the four functions to rules that are true of any answer, using trim and to_lower_ascii,
// checked first, to judge the two that read a choice.
void check_answer(std::string_view answer) {
    const std::string trimmed = trim(answer);
    check(trimmed.size() <= answer.size(), "trimming never grows");
    check(trim(trimmed) == trimmed, "trimming twice changes nothing");
    // What is left is the answer less a head and a tail made of blanks.
    bool found = false;
    // trim itself decides what is blank, so no list of blanks is repeated here. An answer made
    // only of blanks trims to nothing, found at 0: the head is empty and the tail, the whole
    // answer, must trim to nothing too.
    for (std::size_t at = answer.find(trimmed); !found && at != std::string_view::npos; at = answer.find(trimmed, at + 1)) {
        found = trim(answer.substr(0, at)).empty() && trim(answer.substr(at + trimmed.size())).empty();
    }
    check(found, "the trimmed answer is the answer less blank ends");

    const std::string lowered = to_lower_ascii(answer);
    check(lowered.size() == answer.size(), "lower-casing keeps the length");
    for (std::size_t i = 0; i < answer.size(); ++i) {
        const char c = answer[i];
        // Bytes above 0x7F must come back untouched, which keeps UTF-8 letters whole.
        check(is_upper_ascii(c) ? lowered[i] == c - 'A' + 'a' : lowered[i] == c, "only A-Z change");
    }
    check(to_lower_ascii(lowered) == lowered, "lower-casing twice changes nothing");

    const MenuChoice choice = menu_choice(answer);
    check(choice == menu_choice(trimmed), "the menu reads the trimmed answer");
    // The invalid case excludes the three valid texts, so the mapping is checked both ways: "1"
    // must give firmware_only, and nothing else may.
    switch (choice) {
        case MenuChoice::cancel: check(trimmed == "0", "0 cancels"); break;
        case MenuChoice::firmware_only: check(trimmed == "1", "1 is the firmware"); break;
        case MenuChoice::full: check(trimmed == "2", "2 is the full plan"); break;
        case MenuChoice::invalid: check(trimmed != "0" && trimmed != "1" && trimmed != "2", "others are invalid"); break;
    }

    const bool confirmed = confirms_full_rewrite(answer);
    // Comparing the two booleans catches a refused "OUI" as well as a wrongly accepted word.
    check(confirmed == (to_lower_ascii(trimmed) == "oui"), "only oui, in any case, confirms");
    check(confirmed == confirms_full_rewrite(trimmed), "the confirmation reads the trimmed answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_answer(input);
    // The bound includes size so that the empty line after a last line break is tried too: "1\r\n"
    // gives "1", then an empty answer at start 3, and start 4 ends the loop.
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        check_answer(line);
        start = end + 1;
    }
    return 0;
}
