#include "terminal_redraw.hpp"

#include <unistd.h>

// Terminals here understand the VT sequences as they are.
bool begin_redraw() { return ::isatty(STDOUT_FILENO) == 1; }

void end_redraw() {}
