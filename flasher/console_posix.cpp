#include "flasher/console.hpp"

#include <unistd.h>

namespace esprom {

void use_utf8_console() {
    // Terminals here take UTF-8 as it is.
}

const std::string_view EXAMPLE_PORT = "/dev/ttyUSB0";

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace esprom
