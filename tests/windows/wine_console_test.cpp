// The Windows programs under Wine on a pseudo-terminal: Wine then gives them a
// real console, so they write with WriteConsoleW and read with ReadConsoleW,
// and Ctrl+C is a key typed on that console.
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// A Windows program on a pseudo-terminal under Wine, whose console takes the keys as typed.
class ConsoleSession : public testsupport::TerminalSession {
public:
    ConsoleSession(const std::vector<std::string>& command, const std::vector<std::pair<std::string, std::string>>& env)
        : TerminalSession(with_wine(command), env, Keys::raw) {}

private:
    static std::vector<std::string> with_wine(std::vector<std::string> command) {
        command.insert(command.begin(), WINE_PROGRAM);
        return command;
    }
};

// A program of the build as cmd.exe names it.
std::string windows_exe(const std::string& path) { return "Z:" + path; }

const std::string MENU_PROMPT = "Votre choix :";
const std::string CONFIRMATION_PROMPT = "Voulez-vous continuer ? (OUI/NON) :";
const std::string PAUSE = "Appuyez sur Entrée pour terminer...";

struct Board {
    testsupport::TempDir exe_dir;
    testsupport::TempDir work_dir;

    Board() {
        for (const char* name : {"bootloader.bin", "partitions.bin", "firmware.bin"}) {
            testsupport::write_file(folder() / name, std::string("image ") + name);
        }
    }
    fs::path folder() const {
        const fs::path path = exe_dir.path() / "Hélène" / "Mes documents";
        fs::create_directories(path);
        return path;
    }
    std::string dir_text() const { return "Z:" + folder().string(); }
    fs::path request_log() const { return work_dir.path() / "request.txt"; }
    std::vector<std::pair<std::string, std::string>> env(const std::string& flasher) const {
        return {{"FAKE_PORTS", "COM3\tSilicon Labs CP210x USB to UART Bridge (COM3)"},
                {"FAKE_EXE_DIR", dir_text()},
                {"FAKE_FLASHER", flasher},
                {"FAKE_REQUEST_LOG", request_log().string()}};
    }
};

// How a session ended: its status and what it showed.
struct Ended {
    int status;
    std::string shown;
};

// Ctrl+C on Wine's console is the terminal's SIGINT, taken by every process of
// the console. On a loaded machine, Wine was seen to end the program with
// SIGKILL as it was exiting (status 137, once in a run of the whole suite,
// never in 40 runs of this case alone): the program's own status is then
// lost, and the case is run once more. A program that truly ends that way
// does it again.
template <typename Run>
Ended ended_past_a_kill_by_wine(Run run) {
    constexpr int KILLED = 128 + SIGKILL;
    const Ended first = run();
    return first.status == KILLED ? run() : first;
}

}  // namespace

TEST(RealConsoleUnderWine, ShowsUnicodeAndTakesAnswersWithUnicodeBlanks) {
    const Board board;
    ConsoleSession session({FLASH_CONSOLE_FAKE_EXE}, board.env("ok"));
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("\u00A02\u3000\r");
    ASSERT_TRUE(session.wait_for(CONFIRMATION_PROMPT)) << session.shown();
    session.type("\u2003oUi\u00A0\r");
    ASSERT_TRUE(session.wait_for(PAUSE)) << session.shown();
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);

    const std::string shown = session.shown();
    EXPECT_NE(shown.find("Port détecté : COM3\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n⚠️  AVERTISSEMENT ⚠️\nCette opération va effacer TOUT le microcontrôleur.\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\n✅ Téléversement terminé !\n"), std::string::npos) << shown;
    const std::string request = testsupport::read_file(board.request_log());
    EXPECT_NE(request.find("0x1000\n" + board.dir_text() + "\\bootloader.bin\n"), std::string::npos) << request;
}

TEST(RealConsoleUnderWine, CtrlCEndsTheRunOnAFreshLine) {
    struct Case {
        const char* name;
        std::string answers;  // typed before Ctrl+C
        std::string waited;   // on the screen when Ctrl+C is typed
        std::string flasher;
    };
    for (const Case& c : {Case{"at the menu", "", MENU_PROMPT, "ok"},
                          Case{"during the flashing", "1\r", "(flasheur de test)", "wait"}}) {
        SCOPED_TRACE(c.name);
        const Ended ended = ended_past_a_kill_by_wine([&] {
            const Board board;
            ConsoleSession session({FLASH_CONSOLE_FAKE_EXE}, board.env(c.flasher));
            if (!session.wait_for(MENU_PROMPT)) return Ended{-1, session.shown()};
            session.type(c.answers);
            if (!session.wait_for(c.waited)) return Ended{-1, session.shown()};
            session.type("\x03");
            const int status = session.finish();
            return Ended{status, session.shown()};
        });
        EXPECT_EQ(ended.status, 130) << ended.shown;
        EXPECT_TRUE(ended.shown.ends_with("\n")) << ended.shown;
    }
}

TEST(RealConsoleUnderWine, CtrlZAtTheMenuIsTheEndOfInput) {
    const Board board;
    ConsoleSession session({FLASH_CONSOLE_FAKE_EXE}, board.env("ok"));
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("\x1A\r");
    EXPECT_EQ(session.finish(), 1);
    EXPECT_NE(session.shown().find("Choix invalide.\n"), std::string::npos) << session.shown();
}

TEST(RealConsoleUnderWine, FlasherMessagesShowEveryCharacter) {
    const testsupport::TempDir dir;
    const imagebuilder::Bytes firmware = imagebuilder::application({});
    testsupport::write_file(dir.path() / "fw.bin", std::string(firmware.begin(), firmware.end()));
    ConsoleSession session({ESP32_ROM_FLASH_EXE, "--chip", "esp32", "--port", "COM9", "write-flash", "0x10000",
                            "Z:" + (dir.path() / "fw.bin").string()},
                           {});
    EXPECT_EQ(session.finish(), 1);
    EXPECT_NE(session.shown().find("Le port série « COM9 » n'existe pas : la carte est-elle bien branchée ?\n"),
              std::string::npos)
        << session.shown();
}

TEST(RealConsoleUnderWine, AnEnterPressedDuringTheFlashingDoesNotEndTheClosingPause) {
    const Board board;
    ConsoleSession session({FLASH_CONSOLE_FAKE_EXE}, board.env("sleep:1500"));
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    ASSERT_TRUE(session.wait_for("(flasheur de test)")) << session.shown();
    session.type("\r");
    ASSERT_TRUE(session.wait_for("✅ Téléversement terminé !\n\n" + PAUSE)) << session.shown();
    EXPECT_TRUE(session.still_running_after(std::chrono::milliseconds(500)))
        << "the window closed before the outcome was read";
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);
}

TEST(RealConsoleUnderWine, TheConsoleCodePageIsLeftAsItWas) {
    const Board board;
    // A cmd window set to the Western European OEM code page runs the program, then asks again.
    ConsoleSession session({"cmd", "/c", "chcp 850 & " + windows_exe(FLASH_CONSOLE_FAKE_EXE) + " & chcp"},
                           board.env("ok"));
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    ASSERT_TRUE(session.wait_for(PAUSE)) << session.shown();
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);
    const std::string shown = session.shown();
    const auto after = shown.rfind("850");
    EXPECT_NE(shown.find("850"), after) << "chcp spoke once only:\n" << shown;
    EXPECT_GT(after, shown.find(PAUSE)) << shown;
}

TEST(RealConsoleUnderWine, TheStationShowsItsBoardsOnTheConsoleAndEnds) {
    const Board board;
    // The station checks the files before the boards: a real-form application.
    const imagebuilder::Bytes firmware = imagebuilder::application({});
    testsupport::write_file(board.folder() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    std::vector<std::pair<std::string, std::string>> env = board.env("ok");
    env.push_back({"FAKE_PORTS", "COM3\tSilicon Labs CP210x USB to UART Bridge (COM3)\nCOM4\tUSB-SERIAL CH340 (COM4)"});
    env.push_back({"FAKE_OUTCOMES", "COM3\tsleep:1500\nCOM4\tfail:La carte ne répond pas sur « COM4 »."});
    ConsoleSession session({FLASH_STATION_FAKE_EXE}, env);
    ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
    session.type("1\r");
    ASSERT_TRUE(session.wait_for("(0 pour arrêter) :")) << session.shown();
    session.type("\r");
    ASSERT_TRUE(session.wait_for("(0 pour terminer) :")) << session.shown();
    session.type("0\r");
    EXPECT_EQ(session.finish(), 1);
    const std::string shown = session.shown();
    EXPECT_NE(shown.find("\n✅ « COM3 » : téléversement terminé.\n❌ « COM4 » : La carte ne répond pas sur « COM4 ».\n"
                         "Cartes réussies : 1 sur 2.\n"),
              std::string::npos)
        << shown;
}
