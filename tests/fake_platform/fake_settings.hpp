// The test variant's adapters take their behaviour from environment variables
// that the tests set for each run.
#pragma once

#include <optional>
#include <string>

// The value of the variable `name`, as UTF-8; nothing when it is not set.
std::optional<std::string> fake_setting(const char* name);
