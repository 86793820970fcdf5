#include "terminal_redraw.hpp"

#include "platform/terminal.hpp"

#include "flasher/text/screen_text.hpp"

#include <windows.h>

namespace {

void move_cursor_up(HANDLE output, std::size_t count) {
    CONSOLE_SCREEN_BUFFER_INFO buffer{};
    if (!::GetConsoleScreenBufferInfo(output, &buffer)) return;
    COORD start = buffer.dwCursorPosition;
    start.X = 0;
    const auto up = static_cast<SHORT>(count);
    start.Y = static_cast<SHORT>(start.Y > up ? start.Y - up : 0);
    ::SetConsoleCursorPosition(output, start);
}

}  // namespace

// The console's own cursor calls, not VT sequences: Wine's console takes the
// VT mode but drops the cursor moves written as text, so every frame landed
// on new lines; moved by SetConsoleCursorPosition, it redraws in place there
// as on Windows.
bool begin_redraw() {
    DWORD modes = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &modes) != 0;
}

void end_redraw() {}

void redraw_lines(std::span<const std::string> lines, std::size_t drawn, std::size_t width) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    console_write("");  // what was written before is on the console before the cursor moves
    if (drawn > 0) move_cursor_up(output, drawn);
    std::string frame;
    for (const std::string& line : lines) {
        frame += line;
        const std::size_t shown = esprom::display_width(line);
        if (shown < width) frame.append(width - shown, ' ');
        frame += "\n";
    }
    // The lines drawn before below the new ones: blanked, the cursor back after the new ones.
    const std::size_t left = drawn > lines.size() ? drawn - lines.size() : 0;
    for (std::size_t blank = 0; blank < left; ++blank) frame += std::string(width, ' ') + "\n";
    console_write(frame);
    if (left > 0) move_cursor_up(output, left);
}
