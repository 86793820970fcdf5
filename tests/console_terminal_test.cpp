// The console program and the station on a terminal, as a user at the
// keyboard meets them.
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

const std::string MENU_PROMPT = "Votre choix :";
const std::string FLASHING = "(flasheur de test)";
const std::string PAUSE = "Appuyez sur Entrée pour terminer...";

}  // namespace

TEST(OnATerminal, AnEnterPressedDuringTheFlashingDoesNotEndTheClosingPause) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "firmware.bin", "firmware");
    testsupport::TerminalSession session({FLASH_CONSOLE_FAKE},
                                         {{"FAKE_PORTS", "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller"},
                                          {"FAKE_EXE_DIR", dir.path().string()},
                                          {"FAKE_FLASHER", "sleep:1500"}});
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    ASSERT_TRUE(session.wait_for(FLASHING)) << session.shown();
    session.type("\r");  // "is it stuck?"
    ASSERT_TRUE(session.wait_for("✅ Téléversement terminé !\n\n" + PAUSE)) << session.shown();
    EXPECT_TRUE(session.still_running_after(500ms)) << "the window closed before the outcome was read";
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);
}

TEST(OnATerminal, KeysTypedWhileTheFlasherWritesAreNotShownAndTheTerminalIsGivenBack) {
    struct Case {
        const char* name;
        std::string flasher;
        std::string typed_after;  // once the keys are typed during the flashing
        int status;
    };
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
        if (c.status < 128) {
            ASSERT_TRUE(session.wait_for(PAUSE)) << session.shown();
        }
        session.type(c.typed_after);
        EXPECT_EQ(session.finish(), c.status);
        EXPECT_EQ(session.shown().find("abc"), std::string::npos) << session.shown();
        EXPECT_TRUE(session.shows_typed_keys()) << "the terminal is given back as it was";
    }
}

namespace {

const std::string LONG_PORT = "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_7a4c0e9-if00-port0";
const std::string MAC = "24:0a:c4:00:00:01";

// The station flashing one board on LONG_PORT, its bar at 47 % for a moment,
// on a terminal `columns` wide; gives what the screen showed.
std::string station_batch_on_a_terminal(unsigned short columns) {
    testsupport::TempDir dir;
    const imagebuilder::Bytes firmware = imagebuilder::application(imagebuilder::random_bytes(30000, 2));
    testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    testsupport::TerminalSession session({FLASH_STATION_FAKE},
                                         {{"FAKE_PORTS", LONG_PORT + "\tCP2102N USB to UART Bridge Controller"},
                                          {"FAKE_EXE_DIR", dir.path().string()},
                                          {"FAKE_OUTCOMES", LONG_PORT + "\tmac:" + MAC + " bar:1500"}},
                                         testsupport::TerminalSession::Keys::cooked, columns);
    EXPECT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    // The ports found are listed once, then flashed after Entrée.
    EXPECT_TRUE(session.wait_for("(0 pour arrêter) : ")) << session.shown();
    session.type("\r");
    EXPECT_TRUE(session.wait_for("(0 pour terminer) : ")) << session.shown();
    session.type("0\r");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_TRUE(session.shows_typed_keys()) << "the terminal is given back as it was";
    return session.shown();
}

}  // namespace

TEST(StationOnATerminal, AWideTerminalShowsTheWholePortTheMacAndTheBar) {
    const std::string shown = station_batch_on_a_terminal(200);
    EXPECT_NE(shown.find(LONG_PORT + "  " + MAC + "  firmware.bin  [#########...........] 47 %\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(LONG_PORT + "  " + MAC + "  terminé\n"), std::string::npos) << shown;
}

TEST(StationOnATerminal, AnUsualTerminalShortensALongPortInItsMiddleNeverTheStatus) {
    const std::string shown = station_batch_on_a_terminal(80);
    // 79 columns: the port keeps 14, its start and its end.
    EXPECT_NE(shown.find("/dev/se…-port0  " + MAC + "  firmware.bin  [#########...........] 47 %\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("/dev/se…-port0  " + MAC + "  terminé\n"), std::string::npos) << shown;
}

TEST(StationOnATerminal, ANarrowTerminalGetsThePlainLines) {
    const std::string shown = station_batch_on_a_terminal(50);
    EXPECT_NE(shown.find("« " + LONG_PORT + " » : ESP32 (adresse MAC " + MAC + ")\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("« " + LONG_PORT + " » : écriture de firmware.bin (1 Kio)...\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("[#########"), std::string::npos) << shown;
}
