// The user's own terminal given as the board's port: refused before anything
// is sent, the terminal left as it was; /dev/ptmx is no port either. And a
// real port given back as it was found (settings, exclusive mode) whichever
// way the flashing ends.
#include "simulator/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/line/serial_line.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string REFUSED = "est le terminal où tourne ce programme, pas le port série d'une carte : rien n'y a été envoyé.";

std::string firmware(const testsupport::TempDir& dir) {
    const auto path = dir.path() / "firmware.bin";
    const auto image = imagebuilder::application_of_size(20 * 1024, 9);
    testsupport::write_file(path, std::string(image.begin(), image.end()));
    return path.string();
}

}  // namespace

TEST(OwnTerminal, TheProgramsOwnTerminalIsRefusedUnderAnyName) {
    struct Case {
        const char* name;
        std::string port;  // as the shell expands it
        const char* prefix;  // before the program
    };
    const std::vector<Case> cases = {
        {"the controlling terminal", "/dev/tty", ""},
        {"the terminal under its own name", "\"$(tty)\"", ""},
        // Out of the terminal's session: only its standard streams tell it.
        {"the standard streams' terminal, controlling nothing", "\"$(tty)\"", "setsid -w "},
    };
    testsupport::TempDir dir;
    const std::string image = firmware(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = std::string(c.prefix) + "'" + ESP32_ROM_FLASH + "' --chip esp32 --port " + c.port +
                                    " write-flash 0x10000 '" + image + "'; echo \"status $?\"";
        testsupport::TerminalSession session({"/bin/sh", "-c", "stty echo; " + command + "; sleep 0.5"}, {});
        ASSERT_TRUE(session.wait_for("status ")) << session.shown();
        EXPECT_NE(session.shown().find(REFUSED), std::string::npos) << session.shown();
        EXPECT_NE(session.shown().find("status 1"), std::string::npos) << session.shown();
        // Nothing of the protocol reached the screen, and its settings are as they were.
        EXPECT_EQ(session.shown().find('\xC0'), std::string::npos);
        EXPECT_TRUE(session.shows_typed_keys());
        session.finish();
    }
}

// Each opening of /dev/ptmx makes a new pseudo-terminal with nothing behind it.
TEST(OwnTerminal, ThePseudoTerminalMultiplexerIsNoPort) {
    std::string message;
    try {
        esprom::open_serial_line("/dev/ptmx", 115200);
    } catch (const esprom::FlashError& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "« /dev/ptmx » n'est pas un port série.");
}

TEST(PortGivenBack, SettingsAndExclusiveModeAreGivenBackAfterAFailure) {
    simchip::Config config;
    config.faults.magic = simchip::ESP32S3_MAGIC;  // refused once connected
    simchip::SimulatedChip chip(config);
    // Held open here, so that the terminal device and its settings outlive the flasher's use of it.
    const int held = ::open(chip.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(held, &before), 0);
    testsupport::TempDir dir;
    std::ostringstream said;
    const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x10000", firmware(dir)};
    EXPECT_THROW(esprom::flash(args, said), esprom::FlashError);
    termios after{};
    ASSERT_EQ(::tcgetattr(held, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    int exclusive = -1;
    ASSERT_EQ(::ioctl(held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(held);
}
