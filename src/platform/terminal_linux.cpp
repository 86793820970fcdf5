#include "terminal.hpp"

#include "flasher/interruption.hpp"

#include <iostream>
#include <termios.h>
#include <unistd.h>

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

void restore_terminal() noexcept {
    // Nothing is changed on a Linux terminal yet; the echo, when it is
    // switched off while flashing, comes back here.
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

std::optional<std::string> console_read_line() {
    std::string line;
    if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}
