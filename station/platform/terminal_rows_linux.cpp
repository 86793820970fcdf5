/*
 * Asks the terminal driver for standard output's window size, treating zero rows as unknown.
 */
#include "terminal_rows.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

std::optional<std::size_t> terminal_rows() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
    return size.ws_row;
}
