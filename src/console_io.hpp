// The console conventions of the dialogue: written lines, prompts, answers.
#pragma once

#include <string>
#include <string_view>

// Writes `text` followed by a line break.
void write_line(std::string_view text);

// `text` as the screen shows it: on a terminal, its lines broken at spaces to
// the terminal's width; as it is for a pipe or a file.
std::string shaped_for_screen(std::string_view text);

// Writes an empty line.
void write_empty_line();

// Writes UTF-8 text to standard error and flushes it.
void write_error(std::string_view text);

// Shows `text` with no line break and reads one line. End of input reads as
// an empty answer.
std::string prompt(std::string_view text);

// Removes the 29 white-space characters (tab to carriage return, the four
// information separators, space, NEL, no-break space, the Unicode spaces and
// separators) from both ends of a UTF-8 answer. Bytes that are not valid
// UTF-8 are kept as ordinary characters.
std::string trim(std::string_view answer);

// Turns A-Z into a-z and leaves every other byte as it is.
std::string to_lower_ascii(std::string_view text);

// Flushes the console and ends the process with `status`.
[[noreturn]] void end_process(int status);
