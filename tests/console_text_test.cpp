// The console's text rules and the choice of port, as tables of cases.
#include "console_io.hpp"
#include "image_files.hpp"
#include "port_detection.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(Trim, RemovesExactlyTheWhiteSpaceSetFromBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"  1\t", "1"},
        {"\x0B\x0C\r\n1\x1C\x1D\x1E\x1F", "1"},
        {"\xC2\x85\xC2\xA0" "1\xE1\x9A\x80", "1"},                          // NEL, no-break space, ogham space
        {"\xE2\x80\x80\xE2\x80\x8A" "2\xE2\x80\xA8\xE2\x80\xA9", "2"},      // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80oui", "oui"},                 // U+202F, U+205F, U+3000
        {"\xE2\x80\x8B" "1", "\xE2\x80\x8B" "1"},                           // zero-width space is not white space
        {"\xEF\xBB\xBF" "1", "\xEF\xBB\xBF" "1"},                           // nor is a byte-order mark
        {"1 1", "1 1"},                                                     // inside stays
        {"\xC2" " 1", "\xC2" " 1"},                                         // a lone lead byte is a character
        {" \xA0", "\xA0"},                                                  // a lone continuation byte too
        {"\xE2\x80", "\xE2\x80"},                                           // a cut sequence is kept
        {"\xC0\xA0" "1", "\xC0\xA0" "1"},                                   // an overlong space is not a space
        {"", ""},
        {" \t\xC2\xA0 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << "input: " << c.in;
}

TEST(LowerCase, TouchesOnlyAsciiLetters) {
    EXPECT_EQ(to_lower_ascii("OUI Oui É1Z"), "oui oui É1z");
}

TEST(ChoosePort, PrefersTheFirstUsbLookingDescription) {
    struct Case {
        const char* name;
        std::vector<PortInfo> ports;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, std::nullopt},
        {"single port without marker", {{"COM1", "Communications Port (COM1)"}}, "COM1"},
        {"marker after a plain port", {{"COM1", "Communications Port"}, {"COM3", "Silicon Labs CP210x USB to UART Bridge"}}, "COM3"},
        {"capital letters match", {{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "USB-SERIAL CH340"}}, "/dev/ttyUSB0"},
        {"ch340 alone", {{"a", "x"}, {"b", "Ch340 adapter"}}, "b"},
        {"cp210 alone", {{"a", "x"}, {"b", "CP2104"}}, "b"},
        {"silicon labs alone", {{"a", "x"}, {"b", "SILICON LABS bridge"}}, "b"},
        {"usb inside a word", {{"a", "x"}, {"b", "HUSBANDRY"}}, "b"},
        {"first of two matches wins", {{"a", "CP2102"}, {"b", "USB"}}, "a"},
        {"silicon  labs with two spaces is no marker", {{"a", "x"}, {"b", "Silicon  Labs"}}, "a"},
        {"empty description", {{"a", ""}, {"b", "plain"}}, "a"},
        {"empty description loses to a marker", {{"a", ""}, {"b", "usb"}}, "b"},
        {"device name is not examined", {{"/dev/ttyS0", "serial"}, {"/dev/ttyUSB0", "serial"}}, "/dev/ttyS0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_port(c.ports), c.chosen);
    }
}

TEST(JoinPath, PutsExactlyOneSeparator) {
    EXPECT_EQ(join_path("/opt/flash", "firmware.bin"), "/opt/flash/firmware.bin");
    EXPECT_EQ(join_path("/opt/flash/", "firmware.bin"), "/opt/flash/firmware.bin");
    EXPECT_EQ(join_path("/", "firmware.bin"), "/firmware.bin");
}
