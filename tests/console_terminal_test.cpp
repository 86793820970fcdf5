// The console program on a terminal, as a user at the keyboard meets it.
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
