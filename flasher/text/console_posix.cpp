/*
 * Answers the console questions on POSIX systems through isatty and the terminal's window size,
 * each call asking the descriptor afresh.
 */
#include "flasher/text/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace esprom {

void use_utf8_console() {
    // Terminals here take UTF-8 as it is.
}

const std::string_view EXAMPLE_PORT = "/dev/ttyUSB0";

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {

std::size_t columns_of(int descriptor) {
    winsize size{};
    // The call fails on a pipe or file, which yields the 0 that means no width.
    if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace

std::size_t standard_output_columns() { return columns_of(STDOUT_FILENO); }
std::size_t standard_error_columns() { return columns_of(STDERR_FILENO); }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace esprom
