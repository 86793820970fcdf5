#include "terminal.hpp"

#include <csignal>
#include <iostream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

extern "C" void end_on_interrupt(int) {
    // Only async-signal-safe calls here: put the cursor on a fresh line and go.
    // The kernel closes every descriptor, so the serial port is released.
    constexpr char FRESH_LINE[] = "\n";
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, FRESH_LINE, sizeof FRESH_LINE - 1);
    ::_exit(INTERRUPTED_STATUS);
}

}  // namespace

void setup_console() {
    struct sigaction action {};
    action.sa_handler = end_on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

void console_write(std::string_view text) {
    std::cout << text;
    std::cout.flush();
}

void discard_typed_ahead() {
    if (::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

// A terminal window's selection never stops a Linux program's output.
void pause_console_selection() {}
void resume_console_selection() {}

std::optional<std::size_t> terminal_columns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
    return size.ws_col;
}

std::optional<std::string> console_read_line() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
