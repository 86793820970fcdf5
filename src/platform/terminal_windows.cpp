#include "terminal.hpp"

#include "flasher/console.hpp"
#include "flasher/wide_text_windows.hpp"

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

BOOL WINAPI end_on_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // Put the cursor on a fresh line and go; the system closes every handle,
    // so the serial port is released.
    constexpr char FRESH_LINE[] = "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), FRESH_LINE, sizeof FRESH_LINE - 1, &written, nullptr);
    ::ExitProcess(INTERRUPTED_STATUS);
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
    // Text written to the console goes as UTF-16 through std::cout; anything
    // written as bytes past it is read as UTF-8 too.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    esprom::use_utf8_console();
    // Input bytes exactly as sent: the line break is stripped here.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::SetConsoleCtrlHandler(end_on_interrupt, TRUE);
}

void console_write(std::string_view text) {
    std::cout << text;
    std::cout.flush();
}

std::optional<std::string> console_read_line() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (is_console(input)) return read_console_line(input);
    return read_byte_line();
}
