#include "terminal_redraw.hpp"

#include "platform/terminal.hpp"

#include <unistd.h>

namespace {

// VT sequences: the cursor up N lines, the whole line erased, the screen below erased.
constexpr std::string_view CURSOR_UP = "\x1b[";
constexpr std::string_view CURSOR_UP_END = "A";
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";
constexpr std::string_view ERASE_BELOW = "\x1b[J";

}  // namespace

// Terminals here understand the VT sequences as they are.
bool begin_redraw() { return ::isatty(STDOUT_FILENO) == 1; }

void end_redraw() {}

void redraw_lines(std::span<const std::string> lines, std::size_t drawn, std::size_t) {
    std::string frame;
    if (drawn > 0) frame += std::string(CURSOR_UP) + std::to_string(drawn) + std::string(CURSOR_UP_END);
    for (const std::string& line : lines) frame += std::string(ERASE_LINE) + line + "\n";
    if (drawn > lines.size()) frame += ERASE_BELOW;
    console_write(frame);
}
