// The Windows programs under Wine on a pseudo-terminal: Wine then gives them a
// real console, so they write with WriteConsoleW and read with ReadConsoleW,
// and Ctrl+C is a key typed on that console.
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROMPT_WAIT = std::chrono::seconds(30);

// The program run on a pseudo-terminal, answered as a user would: each answer
// typed once the expected text is on the screen.
class ConsoleSession {
public:
    ConsoleSession(const std::vector<std::string>& command, const std::vector<std::pair<std::string, std::string>>& env) {
        std::vector<char*> argv = {const_cast<char*>(WINE_PROGRAM)};
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            // The terminal as Wine's console sets it up, from the start: keys
            // reach it as typed, and Ctrl+C still interrupts.
            termios settings{};
            ::tcgetattr(STDIN_FILENO, &settings);
            settings.c_lflag &= ~(ICANON | ECHO);
            settings.c_iflag &= ~ICRNL;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~ConsoleSession() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(terminal_);
    }
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Waits until the screen shows `text`; false when it never does.
    bool wait_for(const std::string& text) {
        const auto give_up = Clock::now() + PROMPT_WAIT;
        while (shown().find(text) == std::string::npos) {
            if (Clock::now() > give_up || !pump(std::chrono::milliseconds(50))) return false;
        }
        return true;
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // The exit status once the program has ended; -1 when it does not end in time.
    int finish() {
        const auto give_up = Clock::now() + PROMPT_WAIT;
        while (Clock::now() < give_up) {
            pump(std::chrono::milliseconds(50));
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                while (pump(std::chrono::milliseconds(50))) {
                }
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
        }
        return -1;
    }

    // The text on the screen: the console's cursor and erase sequences and
    // carriage returns left out.
    std::string shown() const {
        static const std::regex CONTROL_SEQUENCE("\x1b\\[[0-9;?]*[A-Za-z]");
        std::string text = std::regex_replace(raw_, CONTROL_SEQUENCE, "");
        std::erase(text, '\r');
        return text;
    }

private:
    // Reads what the program wrote; false once the terminal is closed.
    bool pump(std::chrono::milliseconds wait) {
        pollfd entry{terminal_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return true;
        std::array<char, 4096> buffer{};
        const ssize_t count = ::read(terminal_, buffer.data(), buffer.size());
        if (count <= 0) return false;
        raw_.append(buffer.data(), static_cast<std::size_t>(count));
        return true;
    }

    int terminal_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string raw_;
};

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
        const Board board;
        ConsoleSession session({FLASH_CONSOLE_FAKE_EXE}, board.env(c.flasher));
        ASSERT_TRUE(session.wait_for(MENU_PROMPT)) << session.shown();
        session.type(c.answers);
        ASSERT_TRUE(session.wait_for(c.waited)) << session.shown();
        session.type("\x03");
        EXPECT_EQ(session.finish(), 130);
        EXPECT_TRUE(session.shown().ends_with("\n")) << session.shown();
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
