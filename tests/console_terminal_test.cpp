// The console program and the station on a terminal, as a user at the
// keyboard meets them.
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/terminal_session.hpp"

#include "flasher/text/screen_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The tests wait for these texts before they type, so that the keys reach the intended step
// however slowly the program starts.
const std::string MENU_PROMPT = "Votre choix :";
const std::string FLASHING = "(flasheur de test)";
const std::string PAUSE = "Appuyez sur Entrée pour terminer...";

}  // namespace

// Enter pressed while the flasher works must be thrown away. If it stayed in the terminal's input,
// it would answer the closing pause and the program would end before the outcome could be read.
TEST(OnATerminal, AnEnterPressedDuringTheFlashingDoesNotEndTheClosingPause) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "firmware.bin", "firmware");
    // The flasher is made to last 1500 ms, which leaves time to see its line on the screen and
    // press Enter while it is still working.
    testsupport::TerminalSession session({FLASH_CONSOLE_FAKE},
                                         {{"FAKE_PORTS", "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller"},
                                          {"FAKE_EXE_DIR", dir.path().string()},
                                          {"FAKE_FLASHER", "sleep:1500"}});
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    // A carriage return is what the Enter key sends on a terminal, unlike the line breaks fed
    // through a pipe.
    session.type("1\r");
    ASSERT_TRUE(session.wait_for(FLASHING)) << session.shown();
    session.type("\r");  // "is it stuck?"
    ASSERT_TRUE(session.wait_for("✅ Téléversement terminé !\n\n" + PAUSE)) << session.shown();
    // Half a second with the pause still waiting shows that the earlier Enter was dropped. The
    // Enter typed after this is the one that ends the run.
    EXPECT_TRUE(session.still_running_after(500ms)) << "the window closed before the outcome was read";
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);
}

// Follows the terminal's echo through a run: on at the menu, off during the flashing, and on again
// after the end, whether the run ends normally or by a key that sends a signal.
TEST(OnATerminal, KeysTypedWhileTheFlasherWritesAreNotShownAndTheTerminalIsGivenBack) {
    struct Case {
        const char* name;
        std::string flasher;
        std::string typed_after;  // once the keys are typed during the flashing
        int status;
    };
    // 0x03 and 0x1C are the characters of Ctrl+C and Ctrl+\, which the terminal turns into SIGINT
    // and SIGQUIT. Their statuses are 128 + 2 = 130 and 128 + 3 = 131.
    for (const Case& c : {Case{"a success", "sleep:1500", "\r", 0}, Case{"a failure", "fail-after:1500", "\r", 1},
                          Case{"Ctrl+C", "wait", "\x03", 130}, Case{"Ctrl+\\", "wait", "\x1c", 131}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "firmware.bin", "firmware");
        testsupport::TerminalSession session({FLASH_CONSOLE_FAKE},
                                             {{"FAKE_PORTS", "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller"},
                                              {"FAKE_EXE_DIR", dir.path().string()},
                                              {"FAKE_FLASHER", c.flasher}});
        ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
        EXPECT_TRUE(session.shows_typed_keys());
        session.type("1\r");
        ASSERT_TRUE(session.wait_for(FLASHING)) << session.shown();
        EXPECT_FALSE(session.shows_typed_keys());
        session.type("abc\r");
        // A status below 128 means an ordinary end, which goes through the closing pause. The
        // interrupted cases never show it, so their key is sent while the flasher is still
        // waiting.
        if (c.status < 128) {
            ASSERT_TRUE(session.wait_for(PAUSE)) << session.shown();
        }
        session.type(c.typed_after);
        EXPECT_EQ(session.finish(), c.status);
        EXPECT_EQ(session.shown().find("abc"), std::string::npos) << session.shown();
        // Checked after the process has ended, since a terminal's settings outlive the program
        // that changed them: a shell would be left without echo.
        EXPECT_TRUE(session.shows_typed_keys()) << "the terminal is given back as it was";
    }
}

namespace {

// At 91 characters it is wider than the 80 and 50 column terminals used below and fits in the one
// of 200, so the width alone decides how it is shown.
const std::string LONG_PORT = "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_7a4c0e9-if00-port0";
const std::string MAC = "24:0a:c4:00:00:01";

// The station flashing one board on LONG_PORT, its bar at 47 % for a moment,
// on a terminal `columns` wide; gives what the screen showed.
std::string station_batch_on_a_terminal(unsigned short columns) {
    testsupport::TempDir dir;
    const imagebuilder::Bytes firmware = imagebuilder::application(imagebuilder::random_bytes(30000, 2));
    testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    // The outcome is keyed by port: the device name, a tab, then steps separated by a space, here
    // the MAC address to report and a bar held for 1500 ms.
    testsupport::TerminalSession session({FLASH_STATION_FAKE},
                                         {{"FAKE_PORTS", LONG_PORT + "\tCP2102N USB to UART Bridge Controller"},
                                          {"FAKE_EXE_DIR", dir.path().string()},
                                          {"FAKE_OUTCOMES", LONG_PORT + "\tmac:" + MAC + " bar:1500"}},
                                         testsupport::TerminalSession::Keys::cooked, columns);
    // EXPECT is used throughout because this helper returns a string, which GoogleTest's fatal
    // assertions do not allow. After a failed wait the remaining keys are still sent.
    EXPECT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    // The ports found are listed once, then flashed after Entrée.
    EXPECT_TRUE(session.wait_for("arrêter) : ")) << session.shown();
    session.type("\r");
    EXPECT_TRUE(session.wait_for("terminer) : ")) << session.shown();
    session.type("0\r");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_TRUE(session.shows_typed_keys()) << "the terminal is given back as it was";
    return session.shown();
}

}  // namespace

TEST(StationOnATerminal, AWideTerminalShowsTheWholePortTheMacAndTheBar) {
    const std::string shown = station_batch_on_a_terminal(200);
    // The bar has 20 cells, and 47 % of 20 is 9.4, so 9 are filled and 11 are left as dots.
    EXPECT_NE(shown.find(LONG_PORT + "  " + MAC + "  firmware.bin  [#########...........] 47 %\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(LONG_PORT + "  " + MAC + "  terminé\n"), std::string::npos) << shown;
}

TEST(StationOnATerminal, AnUsualTerminalShortensALongPortInItsMiddleNeverTheStatus) {
    const std::string shown = station_batch_on_a_terminal(80);
    // 79 columns: the port keeps 14, its start and its end.
    EXPECT_NE(shown.find("/dev/se…-port0  " + MAC + "  firmware.bin  [#########...........] 47 %\n"), std::string::npos)
        << shown;
    // The final line shortens the port in the same way as the bar's line: 7 characters of its
    // start, the ellipsis and 6 of its end, 14 columns in all.
    EXPECT_NE(shown.find("/dev/se…-port0  " + MAC + "  terminé\n"), std::string::npos) << shown;
}

// The bar's line does not fit here whatever is cut from the port: the MAC, the file name, the bar
// and the percentage with their gaps already take 17 + 2 + 12 + 2 + 22 + 5 = 60 columns.
TEST(StationOnATerminal, ANarrowTerminalGetsThePlainLines) {
    const std::string shown = station_batch_on_a_terminal(50);
    // Each broken at a space to the width; the port, wider than it, whole.
    EXPECT_NE(shown.find("« " + LONG_PORT + " » :\nESP32 (adresse MAC " + MAC + ")\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("« " + LONG_PORT + " » :\nécriture de firmware.bin (1 Kio)...\n"), std::string::npos) << shown;
    // The bar must be absent altogether, not just cut to the width.
    EXPECT_EQ(shown.find("[#########"), std::string::npos) << shown;
}

namespace {

// The lines of what the screen showed wider than `columns`, but a quoted name
// alone on its line (a path longer than the line).
std::vector<std::string> lines_wider_than(const std::string& shown, std::size_t columns) {
    std::vector<std::string> wide;
    std::size_t start = 0;
    for (std::size_t end; start <= shown.size(); start = end + 1) {
        // find() gives npos, the largest size_t, when no line break is left, so the minimum
        // becomes the end of the text and an unfinished last line is measured too.
        end = std::min(shown.find('\n', start), shown.size());
        const std::string line = shown.substr(start, end - start);
        // The second search starts at 1 to pass over the opening quote mark at 0. A line holding
        // two quoted names is therefore not exempt, as it could have been broken between them.
        const bool name_alone = line.starts_with("« ") && line.ends_with(" »") && line.find("« ", 1) == std::string::npos;
        // Width is counted in terminal columns and not in bytes, as "é" takes two bytes in UTF-8
        // but one column.
        if (esprom::display_width(line) > columns && !name_alone) wide.push_back(line);
        if (end == shown.size()) break;
    }
    return wide;
}

}  // namespace

// The console and the station at 80 and 50 columns: their own lines broken
// at spaces within the width, no word cut in two.
TEST(OnATerminal, TheProgramsLinesFitTheTerminalAndKeepTheirWords) {
    // Longer than both widths tested, so it has to be broken, with accents and a quoted port name
    // among the places where a break could go wrong.
    const std::string reason =
        "La carte ne répond pas sur « /dev/ttyUSB0 ». Maintenez le bouton BOOT de la carte, appuyez brièvement sur "
        "EN/RESET, relâchez BOOT, puis relancez le programme. Wi-Fi et Bluetooth.";
    for (const unsigned short columns : {80, 50}) {
        SCOPED_TRACE(columns);
        testsupport::TempDir dir;
        testsupport::write_file(dir.path() / "firmware.bin", "firmware");
        testsupport::TerminalSession console({FLASH_CONSOLE_FAKE},
                                             {{"FAKE_PORTS", "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller"},
                                              {"FAKE_EXE_DIR", dir.path().string()},
                                              {"FAKE_FLASHER", "fail:" + reason}},
                                             testsupport::TerminalSession::Keys::cooked, columns);
        ASSERT_TRUE(console.wait_for(MENU_PROMPT)) << console.shown();
        console.type("1\r");
        ASSERT_TRUE(console.wait_for(PAUSE)) << console.shown();
        console.type("\r");
        EXPECT_EQ(console.finish(), 1);
        // Compared with an empty list instead of testing for emptiness, so that a failure prints
        // the lines that are too wide.
        EXPECT_EQ(lines_wider_than(console.shown(), columns), std::vector<std::string>{}) << console.shown();
        // Each text must be found in one piece, which fails if a line break falls inside it. The
        // last one holds spaces, so it also requires that the quote marks stay on the same line as
        // the name.
        for (const std::string word : {"Bluetooth", "BOOT", "brièvement", "« /dev/ttyUSB0 »."}) {
            EXPECT_NE(console.shown().find(word), std::string::npos) << word << "\n" << console.shown();
        }

        // Replaces the text file used for the console with a built application image, at the same
        // path, before the station is started.
        const imagebuilder::Bytes firmware = imagebuilder::application(imagebuilder::random_bytes(30000, 2));
        testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
        testsupport::TerminalSession station({FLASH_STATION_FAKE},
                                             {{"FAKE_PORTS", "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller"},
                                              {"FAKE_EXE_DIR", dir.path().string()},
                                              {"FAKE_OUTCOMES", "/dev/ttyUSB0\tfail:" + reason}},
                                             testsupport::TerminalSession::Keys::cooked, columns);
        ASSERT_TRUE(station.wait_for(MENU_PROMPT)) << station.shown();
        station.type("1\r");
        ASSERT_TRUE(station.wait_for("arrêter) : ")) << station.shown();
        station.type("\r");
        ASSERT_TRUE(station.wait_for("terminer) : ")) << station.shown();
        station.type("0\r");
        // The user ends the batch normally with 0, but the one board in it failed, and the exit
        // status has to say so.
        EXPECT_EQ(station.finish(), 1);
        EXPECT_EQ(lines_wider_than(station.shown(), columns), std::vector<std::string>{}) << station.shown();
        EXPECT_NE(station.shown().find("Bluetooth"), std::string::npos) << station.shown();
    }
}
