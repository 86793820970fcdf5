// What the user is told of a board's restart and of its reset, on simulated
// boards as they really are: a restart is said done only when the board
// showed it (its text, at 115200 or 74880 bauds) or its lines were seen to
// reset it (a board whose ROM says nothing); a board that starts its loader
// again is said to be there, with what to do. A reset is taken as proven
// only when the chip was silent while EN was held low and answered after.
#include "flasher/run/board_memory.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string RESTARTED = "Redémarrage de la carte...\nLa carte a redémarré.\n";
const std::string NOT_RESTARTED = "Redémarrage de la carte...\nLa carte n'a pas redémarré d'elle-même. " +
                                  esprom::PRESS_RESET_TO_START + "\n";
const std::string IN_LOADER = "Redémarrage de la carte...\n" + esprom::BOOT_STILL_HELD + "\n";
const std::string PRESS_RESET = "\n" + esprom::PRESS_RESET_ADVICE + "\n";

struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string progress;
};

// A small application written at 0x10000 through the board's modem lines.
class Flashing {
public:
    Flashing() {
        const auto bytes = imagebuilder::application(imagebuilder::random_bytes(5000, 3), imagebuilder::AppDescription{});
        image_ = std::string(bytes.begin(), bytes.end());
        testsupport::write_file(path(), image_);
    }

    Outcome run(simchip::SimulatedChip& chip) const {
        const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--baud", "460800", "--no-stub",
                                               "write-flash", "0x10000", path()};
        Outcome outcome;
        std::ostringstream progress;
        try {
            esprom::flash(args, progress, [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); });
            outcome.succeeded = true;
        } catch (const esprom::FlashError& error) {
            outcome.message = error.what();
        }
        outcome.progress = progress.str();
        return outcome;
    }

    bool written_in(const simchip::SimulatedChip& chip) const {
        const auto flash = chip.flash();
        return std::equal(image_.begin(), image_.end(), flash.begin() + 0x10000,
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    }

private:
    std::string path() const { return (dir_.path() / "firmware.bin").string(); }

    testsupport::TempDir dir_;
    std::string image_;
};

simchip::Config board(const char* name, bool wired = true) {
    simchip::Config config;
    EXPECT_TRUE(simchip::apply_board(name, config)) << name;
    (wired ? config.board.auto_reset : config.board.lines_unwired) = true;
    return config;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(BoardRestart, EachBoardIsToldAsItReallyRestarted) {
    struct Case {
        const char* name;
        simchip::Config config;
        std::string told;
        unsigned application_starts;
    };
    const std::vector<Case> cases = {
        {"its program's boot text", board("esp32"), RESTARTED, 1},
        {"a 26 MHz crystal: its text at 74880 bauds", board("26mhz"), RESTARTED, 1},
        {"GPIO15 low: no text, the lines seen to reset it", board("silent-boot"), RESTARTED, 1},
        {"BOOT still held: its loader again", board("boot-held"), IN_LOADER, 0},
        {"lines that reach nothing", board("esp32", false), NOT_RESTARTED, 0},
        {"no text on lines that reach nothing", board("silent-boot", false), NOT_RESTARTED, 0},
    };
    const Flashing flashing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::SimulatedChip chip(c.config);
        const Outcome outcome = flashing.run(chip);
        ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
        EXPECT_TRUE(flashing.written_in(chip));
        EXPECT_TRUE(outcome.progress.ends_with(c.told)) << outcome.progress;
        EXPECT_EQ(chip.stats().application_starts, c.application_starts);
    }
}

TEST(ResetProof, OnlyAChipSilentWhileEnIsHeldLowProvesTheLinesReachIt) {
    // Another chip: the session fails once connected. The EN/RESET button is
    // asked for exactly when the lines were not proven to reset the board.
    struct Case {
        const char* name;
        simchip::Config config;
        bool lines_proven;
    };
    const auto by_hand = [](std::chrono::milliseconds after) {
        simchip::Config config = board("esp32", false);
        config.board.put_in_loader_by_hand_after = after;
        return config;
    };
    const std::vector<Case> cases = {
        {"wired", board("esp32"), true},
        {"wired, its ROM silent", board("silent-boot"), true},
        {"wired, left in its loader before", [] {
             simchip::Config config = board("esp32");
             config.board.starts_in_loader = true;
             return config;
         }(), true},
        {"lines that reach nothing", board("esp32", false), false},
        {"put in its loader by hand before the first pulse", by_hand(50ms), false},
        {"put in its loader by hand while the program waits", by_hand(600ms), false},
        {"put in its loader by hand late", by_hand(2100ms), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config = c.config;
        config.faults.magic = simchip::ESP32S3_MAGIC;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = Flashing().run(chip);
        ASSERT_FALSE(outcome.succeeded);
        EXPECT_TRUE(has(outcome.message, "ESP32-S3")) << outcome.message;
        EXPECT_EQ(has(outcome.message, PRESS_RESET), !c.lines_proven) << outcome.message;
    }
}

TEST(ResetProof, ABoardPutInItsLoaderByHandIsNotSaidRestartedAtTheEnd) {
    simchip::Config config = board("esp32", false);
    config.board.put_in_loader_by_hand_after = 600ms;
    simchip::SimulatedChip chip(config);
    const Flashing flashing;
    const Outcome outcome = flashing.run(chip);
    ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
    EXPECT_TRUE(flashing.written_in(chip));
    EXPECT_TRUE(outcome.progress.ends_with(NOT_RESTARTED)) << outcome.progress;
}
