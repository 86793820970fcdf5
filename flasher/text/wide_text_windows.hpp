// Windows: UTF-8 text to and from the wide strings of the W functions.
#pragma once

#include "flasher/text/utf16.hpp"

#include <string>
#include <string_view>

namespace esprom {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 code units");

inline std::wstring to_wide(std::string_view utf8) {
    const std::u16string text = utf16_from_utf8(utf8);
    return {text.begin(), text.end()};
}

inline std::string from_wide(std::wstring_view wide) {
    return utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
}

}  // namespace esprom
