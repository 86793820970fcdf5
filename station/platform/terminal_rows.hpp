// The height of the terminal or console window that standard output shows on.
#pragma once

#include <cstddef>
#include <optional>

// Its rows; nothing when it is not one, or the system cannot tell.
std::optional<std::size_t> terminal_rows();
