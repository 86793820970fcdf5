#include "terminal_redraw.hpp"

#include "platform/terminal.hpp"

#include <unistd.h>

namespace {

// VT sequences: the cursor up N lines, the whole line erased.
constexpr std::string_view CURSOR_UP = "\x1b[";
constexpr std::string_view CURSOR_UP_END = "A";
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";

}  // namespace

// Terminals here understand the VT sequences as they are.
bool begin_redraw() { return ::isatty(STDOUT_FILENO) == 1; }

void end_redraw() {}

void redraw_lines(std::span<const std::string> lines, bool drawn_before, std::size_t) {
    std::string frame;
    if (drawn_before) frame += std::string(CURSOR_UP) + std::to_string(lines.size()) + std::string(CURSOR_UP_END);
    for (const std::string& line : lines) frame += std::string(ERASE_LINE) + line + "\n";
    console_write(frame);
}
