#include "terminal.hpp"

#include "flasher/text/console.hpp"
#include "flasher/run/interruption.hpp"
#include "flasher/text/wide_text_windows.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <iostream>
#include <windows.h>

namespace {

constexpr DWORD READ_CHUNK = 256;
// What a console user types for end of input: Ctrl+Z at the start of a line.
constexpr wchar_t END_OF_INPUT = L'\x1A';

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle, &mode) != 0;
}

// The console input's modes from before the selection was paused; 0 while
// it is not. Read by the Ctrl+C handler, on its own thread.
std::atomic<DWORD> modes_to_restore{0};

void restore_input_modes() {
    const DWORD modes = modes_to_restore.exchange(0);
    if (modes != 0) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), modes);
}

// A line typed at the console, as UTF-8.
std::optional<std::string> read_console_line(HANDLE input) {
    std::wstring line;
    for (;;) {
        wchar_t chunk[READ_CHUNK];
        DWORD count = 0;
        if (!::ReadConsoleW(input, chunk, READ_CHUNK, &count, nullptr) || count == 0) break;
        line.append(chunk, count);
        if (line.back() == L'\n') break;
    }
    if (line.empty() || line.front() == END_OF_INPUT) return std::nullopt;
    if (line.back() == L'\n') line.pop_back();
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return esprom::from_wide(line);
}

// A line read from a pipe or a file, its bytes unchanged.
std::optional<std::string> read_byte_line() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void setup_console() {
    // Text goes to and comes from the console as UTF-16 (WriteConsoleW,
    // ReadConsoleW), whatever its code pages: those are left as they are, for
    // the programs that share this console after this one.
    esprom::use_utf8_console();
    // Input bytes exactly as sent: the line break is stripped here.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    esprom::handle_interruptions();
    // The first step registered, so the last to run: the console given back,
    // the cursor on a fresh line. The system then closes every handle, so
    // the serial port is released.
    static const esprom::InterruptionStep give_back_terminal([](esprom::Interruption& interruption) {
        restore_terminal();
        if (!interruption.told) {
            constexpr char FRESH_LINE[] = "\n";
            DWORD written = 0;
            ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), FRESH_LINE, sizeof FRESH_LINE - 1, &written, nullptr);
        }
    });
}

void restore_terminal() noexcept { restore_input_modes(); }

void console_write(std::string_view text) {
    std::cout << text;
    std::cout.flush();
}

void discard_typed_ahead() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (is_console(input)) ::FlushConsoleInputBuffer(input);
}

void pause_console_selection() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD modes = 0;
    if (!::GetConsoleMode(input, &modes) || (modes & ENABLE_QUICK_EDIT_MODE) == 0) return;
    modes_to_restore = modes;
    ::SetConsoleMode(input, (modes & ~ENABLE_QUICK_EDIT_MODE) | ENABLE_EXTENDED_FLAGS);
}

void resume_console_selection() { restore_input_modes(); }

// A Windows console shows the keys typed only while a program reads them, and
// the keys typed during the flashing are forgotten before the next read.
void hide_typed_keys() {}
void restore_typed_keys() {}

std::optional<std::size_t> terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO buffer{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &buffer)) return std::nullopt;
    // The visible window, not the buffer: what goes past it is not seen.
    const int columns = buffer.srWindow.Right - buffer.srWindow.Left + 1;
    if (columns <= 0) return std::nullopt;
    return static_cast<std::size_t>(columns);
}

std::optional<std::string> console_read_line() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (is_console(input)) return read_console_line(input);
    return read_byte_line();
}
