// Text from outside (file, port and project names, the chip's words) made
// safe to show on a terminal or to record: no escape sequence or control
// byte gets through, and valid UTF-8 stays as it is (« café » reads « café »).
#pragma once

#include <string>
#include <string_view>

namespace esprom {

// The sign put in place of what cannot be shown: U+FFFD.
inline constexpr std::string_view REPLACEMENT_SIGN = "\xEF\xBF\xBD";

// `text` with every control character (C0 such as ESC, tab and line breaks,
// DEL, C1) and every byte that is not part of valid UTF-8 (overlong forms,
// surrogates, cut sequences) replaced by REPLACEMENT_SIGN.
std::string safe_text(std::string_view text);

}  // namespace esprom
