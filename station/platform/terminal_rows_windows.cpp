/*
 * Measures the console's visible window, not its whole scrollback buffer.
 */
#include "terminal_rows.hpp"

#include <windows.h>

std::optional<std::size_t> terminal_rows() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0) return std::nullopt;
    // Both edges are inclusive: Top 10 and Bottom 39 give 30.
    const SHORT rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (rows <= 0) return std::nullopt;
    return static_cast<std::size_t>(rows);
}
