// The console: UTF-8 text both ways, and what Ctrl+C does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Exit status of a run interrupted by Ctrl+C.
inline constexpr int INTERRUPTED_STATUS = 130;

// Sets the console up for UTF-8 text (without changing the code pages of a
// console shared with the program that started this one) and makes Ctrl+C
// (SIGTERM, SIGHUP, the console window closed) end the run with
// INTERRUPTED_STATUS, once the open sessions' boards are restarted
// (flasher/run/interruption.hpp), the terminal given back (restore_terminal) and
// the cursor on a fresh line. Call once, first thing.
void setup_console();

// Gives the console back as the program found it: the input modes changed
// while flashing (Windows' QuickEdit selection; the echo, where it is
// switched off while flashing). Called on every way out, the interruption's
// included. Never throws.
void restore_terminal() noexcept;

// Writes UTF-8 text to standard output and flushes it.
void console_write(std::string_view text);

// Forgets the keys typed ahead on an interactive console (an Enter pressed
// while the board was being flashed); input from a pipe or a file is left
// as it is.
void discard_typed_ahead();

// While the flasher works, a click in the console window must not freeze its
// output (Windows' QuickEdit selection): the selection is paused, then given
// back as it was. A Ctrl+C in between gives it back too. Nothing elsewhere.
void pause_console_selection();
void resume_console_selection();

// While the flasher writes, the keys typed on an interactive terminal are not
// shown, so that an Enter does not split the progress bar; they are still
// taken in, for discard_typed_ahead(). Nothing for a pipe or a file, nor on a
// Windows console, which shows keys only while a program reads them.
void hide_typed_keys();

// Gives the terminal back as it was before hide_typed_keys(); nothing when the
// keys are not hidden. The way out of an interruption calls it (through
// restore_terminal), and so does the end of the process.
void restore_typed_keys();

// The width, in columns, of the terminal or console window that standard
// output shows on; nothing when it is not one, or the system cannot tell.
std::optional<std::size_t> terminal_columns();

// Reads one line from standard input, without its line break (LF or CR LF).
// Nothing at end of input (a last line without line break is still a line).
std::optional<std::string> console_read_line();
