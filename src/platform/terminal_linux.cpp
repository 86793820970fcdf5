#include "terminal.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings from before the keys were hidden, written before
// `keys_hidden` is set; read by the Ctrl+C handler.
termios settings_to_restore{};
std::atomic<bool> keys_hidden{false};

extern "C" void restore_at_exit() { restore_typed_keys(); }

extern "C" void end_on_interrupt(int) {
    // Only async-signal-safe calls here: give the terminal back, put the cursor
    // on a fresh line and go. The kernel closes every descriptor, so the serial
    // port is released.
    restore_typed_keys();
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

void hide_typed_keys() {
    if (keys_hidden || ::isatty(STDIN_FILENO) != 1) return;
    termios settings{};
    if (::tcgetattr(STDIN_FILENO, &settings) != 0) return;
    settings_to_restore = settings;
    static const bool restored_at_exit = std::atexit(restore_at_exit) == 0;
    static_cast<void>(restored_at_exit);
    keys_hidden = true;
    // Lines are still edited and taken in; they are only not shown, Enter included.
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

void restore_typed_keys() {
    if (keys_hidden.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &settings_to_restore);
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
