#include "terminal_redraw.hpp"

#include "platform/terminal.hpp"

#include "flasher/text/screen_text.hpp"

#include <windows.h>

// The console's own cursor calls, not VT sequences: Wine's console takes the
// VT mode but drops the cursor moves written as text, so every frame landed
// on new lines; moved by SetConsoleCursorPosition, it redraws in place there
// as on Windows.
bool begin_redraw() {
    DWORD modes = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &modes) != 0;
}

void end_redraw() {}

void redraw_lines(std::span<const std::string> lines, bool drawn_before, std::size_t width) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    console_write("");  // what was written before is on the console before the cursor moves
    if (drawn_before) {
        CONSOLE_SCREEN_BUFFER_INFO buffer{};
        if (::GetConsoleScreenBufferInfo(output, &buffer)) {
            COORD start = buffer.dwCursorPosition;
            start.X = 0;
            start.Y = static_cast<SHORT>(start.Y > static_cast<SHORT>(lines.size()) ? start.Y - static_cast<SHORT>(lines.size()) : 0);
            ::SetConsoleCursorPosition(output, start);
        }
    }
    std::string frame;
    for (const std::string& line : lines) {
        frame += line;
        const std::size_t shown = esprom::display_width(line);
        if (shown < width) frame.append(width - shown, ' ');
        frame += "\n";
    }
    console_write(frame);
}
