/*
 * Reads test settings with getenv; a set but empty variable counts.
 */
#include "fake_settings.hpp"

#include <cstdlib>

std::optional<std::string> fake_setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}
