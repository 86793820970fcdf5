// What the continuous line says of a failed board: a short form for the
// board's line, whose next step always shows whole at 80 columns, and the
// whole sentence for the journal. On a line the next step is never to start
// the program again: the board is unplugged and plugged back (holding its
// BOOT button, for a board whose adapter cannot restart it into its loader).
#pragma once

#include <string>
#include <string_view>

// "❌ muette : rebranchez-la (BOOT si besoin)": a few words of the reason,
// then the next step, within the 44 characters an 80-column line leaves
// beside a board's port and MAC address; for a failure the line cannot
// name, the next step first, then the flasher's first sentence, which the
// line may cut. `unplugged`: the board was pulled out before its session ended.
std::string failure_short_form(std::string_view message, bool unplugged);

// The journal's message for the failure: the flasher's sentences, their
// advice put for the line; for a board pulled out, how, then its memory.
std::string failure_record(std::string_view message, bool unplugged);
