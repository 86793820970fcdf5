#include "terminal.hpp"

#include "flasher/run/interruption.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings from before the keys were hidden, written before
// `keys_hidden` is set; read on the way out, Ctrl+C included.
termios settings_to_restore{};
std::atomic<bool> keys_hidden{false};

extern "C" void restore_at_exit() { restore_typed_keys(); }

}  // namespace

void setup_console() {
    esprom::handle_interruptions();
    // The first step registered, so the last to run: the terminal given back,
    // the cursor on a fresh line. The kernel then closes every descriptor, so
    // the serial port is released.
    static const esprom::InterruptionStep give_back_terminal([](esprom::Interruption& interruption) {
        restore_terminal();
        if (!interruption.told) console_write("\n");
    });
}

void restore_terminal() noexcept { restore_typed_keys(); }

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
