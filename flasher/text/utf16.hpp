// UTF-8 text to and from UTF-16, the encoding of the Windows wide-character API.
#pragma once

#include <string>
#include <string_view>

namespace esprom {

// The UTF-8 form of UTF-16 text. A lone surrogate (Windows file names may hold
// one) is written as its own three-byte sequence, so that utf16_from_utf8
// gives it back: no code unit is ever lost.
std::string utf8_from_utf16(std::u16string_view text);

// The UTF-16 form of UTF-8 text; three-byte surrogate sequences come back as
// the lone surrogates they stand for. Bytes that are not UTF-8 become U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace esprom
