#include "typed_keys.hpp"

#include "flasher/run/interruption.hpp"

#include <array>
#include <optional>
#include <termios.h>
#include <unistd.h>

struct TypedKeys::Terminal {
    termios before{};
    // Gives the terminal back when the program is interrupted while keys are read.
    std::optional<esprom::InterruptionStep> give_back;
};

TypedKeys::TypedKeys() {
    if (::isatty(STDIN_FILENO) != 1) return;
    auto terminal = std::make_unique<Terminal>();
    if (::tcgetattr(STDIN_FILENO, &terminal->before) != 0) return;
    termios settings = terminal->before;
    // Each key as it is typed, not shown; read() never waits. ISIG stays: Ctrl+C is still a signal.
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    const termios before = terminal->before;
    terminal->give_back.emplace([before](esprom::Interruption&) { ::tcsetattr(STDIN_FILENO, TCSANOW, &before); });
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) return;
    terminal_ = std::move(terminal);
}

TypedKeys::~TypedKeys() {
    if (terminal_) ::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_->before);
}

std::string TypedKeys::take() {
    std::string keys;
    if (!terminal_) return keys;
    std::array<char, 64> buffer{};
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count <= 0) break;
        for (ssize_t at = 0; at < count; ++at) {
            const auto key = static_cast<unsigned char>(buffer[static_cast<std::size_t>(at)]);
            if (key < 0x80) keys += static_cast<char>(key);
        }
    }
    return keys;
}
