// FAKE_EXE_DIR: the directory the program believes it runs from; unset means
// the system could not tell.
#include "fake_settings.hpp"
#include "platform/executable_dir.hpp"

std::optional<std::string> executable_dir() { return fake_setting("FAKE_EXE_DIR"); }
