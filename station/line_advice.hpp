// What the continuous line says of a failed board: a short form for the
// board's line, whose next step always shows whole at 80 columns, and the
// whole sentence for the journal. On a line the next step is never to start
// the program again: the board is unplugged and plugged back (holding its
// BOOT button, for a board whose adapter cannot restart it into its loader).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The room a failed board's words may take on its line: an 80-column
// terminal less its port, its MAC address and their gaps.
inline constexpr std::size_t SHORT_FORM_ROOM = 44;

// "❌ muette : rebranchez-la (BOOT si besoin)": a few words of the reason,
// then the next step; at most SHORT_FORM_ROOM characters, but for the
// reason of a failure the line cannot name, after the next step and cut by
// the line. `unplugged`: the board was pulled out before its session ended.
std::string failure_short_form(std::string_view message, bool unplugged);

// The journal's message for the failure: the flasher's sentences, their
// advice put for the line; for a board pulled out, how, then its memory.
std::string failure_record(std::string_view message, bool unplugged);
