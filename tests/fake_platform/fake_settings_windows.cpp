#include "fake_settings.hpp"

#include "flasher/text/wide_text_windows.hpp"

#include <cstdlib>

std::optional<std::string> fake_setting(const char* name) {
    // The wide environment: the narrow one went through the ANSI code page.
    const wchar_t* value = ::_wgetenv(esprom::to_wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    return esprom::from_wide(value);
}
