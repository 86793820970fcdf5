// UTF-8 <-> UTF-16 for the Windows wide-character API: every UTF-16 text comes
// back unchanged, lone surrogates included.
#include "flasher/text/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

using esprom::utf16_from_utf8;
using esprom::utf8_from_utf16;

TEST(Utf16, TextBothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Adjacent literals such as "\xA0" "1" are split because a hex escape takes every hex digit
    // after it, so "\xA01" would be one escape. The case with a zero inside passes its length, 3,
    // since a plain literal would end at the zero.
    for (const Case& c : {Case{"", u""}, Case{"COM3", u"COM3"},
                          Case{"C:\\Users\\Hélène\\Mes documents", u"C:\\Users\\Hélène\\Mes documents"},
                          Case{"\xC2\xA0" "1\xE3\x80\x80", u"\u00A0" "1\u3000"},
                          Case{"❌ ✅ ⚠️", u"❌ ✅ ⚠️"},
                          Case{"\xF0\x9F\x94\x8C USB", u"\U0001F50C USB"},
                          Case{std::string("a\0b", 3), std::u16string(u"a\0b", 3)}}) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
        EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8);
    }
}

TEST(Utf16, LoneSurrogatesComeBackUnchanged) {
    // The third text is a lone high surrogate followed by a valid pair, U+10FFFF, so the first
    // unit must not take the second as its partner. The fourth has both halves in the wrong order,
    // which makes two lone surrogates.
    for (const std::u16string& text : {std::u16string{u'a', char16_t(0xD800)}, std::u16string{char16_t(0xDC00), u'b'},
                                      std::u16string{char16_t(0xDBFF), char16_t(0xDBFF), char16_t(0xDFFF)},
                                      std::u16string{char16_t(0xDFFF), char16_t(0xD800)}}) {
        EXPECT_EQ(utf16_from_utf8(utf8_from_utf16(text)), text);
    }
    // The lone unit takes the ordinary three-byte form: 0xD800 splits into the bits 1101, 100000
    // and 000000, giving ED A0 80.
    EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xD800)}), "\xED\xA0\x80");
}

TEST(Utf16, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Each rejected byte gives its own U+FFFD: the cut sequence E2 82 gives two, and F4 90 80 80,
    // which would be 0x110000 and so above the last code point, gives four. C0 80 is an overlong
    // zero and must not decode to one.
    for (const Case& c : {Case{"\xFF" "1", u"\uFFFD" "1"}, Case{"1\xC3", u"1\uFFFD"}, Case{"\xC0\x80", u"\uFFFD\uFFFD"},
                          Case{"\xE2\x82", u"\uFFFD\uFFFD"}, Case{"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                          Case{"\x80" "a", u"\uFFFD" "a"}}) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
    }
}
