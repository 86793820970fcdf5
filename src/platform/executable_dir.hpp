// The folder that holds the running executable.
#pragma once

#include <optional>
#include <string>

// The directory part of the running executable's full path, as UTF-8 text,
// or nothing when the system cannot tell.
std::optional<std::string> executable_dir();
