// The flasher recovering where a board or its line misbehaves, on simulated
// boards: the reset circuit driven through the modem lines, a chip that
// answers late, a port busy for a moment, a speed that does not hold, and what
// the user is told of the board after a failure.
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t DATA_OFFSET = 0x100000;
const std::string UNTOUCHED = "\nLa mémoire de la carte n'a pas été modifiée.";
const std::string PARTLY_REWRITTEN =
    "\nLa mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";

// A data image (a file system, say): no header of its own.
Bytes data_image(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    bytes[0] = 0x00;
    bytes[5] |= 0x01;  // a stuck bit there shows
    return bytes;
}

struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string progress;
};

// One image written at DATA_OFFSET through a line the test opens.
class Flashing {
public:
    explicit Flashing(Bytes image) : image_(std::move(image)) {
        testsupport::write_file(path(), std::string(image_.begin(), image_.end()));
    }

    Outcome run(const std::string& port, const esprom::LineOpener& open_line = esprom::open_serial_line) const {
        const std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub",
                                               "write-flash", "0x100000", path()};
        Outcome outcome;
        std::ostringstream progress;
        try {
            esprom::flash(args, progress, open_line);
            outcome.succeeded = true;
        } catch (const esprom::FlashError& error) {
            outcome.message = error.what();
        }
        outcome.progress = progress.str();
        return outcome;
    }

    // Through the board's reset circuit.
    Outcome run(simchip::SimulatedChip& chip, simchip::LineDriver driver = simchip::LineDriver::one_call) const {
        return run(chip.device(), [&chip, driver](const std::string&, unsigned baud) {
            return simchip::open_board_line(chip, baud, driver);
        });
    }

    bool written_in(const simchip::SimulatedChip& chip) const {
        const Bytes flash = chip.flash();
        return std::equal(image_.begin(), image_.end(), flash.begin() + DATA_OFFSET);
    }

private:
    std::string path() const { return (dir_.path() / "data.bin").string(); }

    testsupport::TempDir dir_;
    Bytes image_;
};

simchip::Config board_with_reset_circuit(std::chrono::microseconds en_rise) {
    simchip::Config config;
    config.board.auto_reset = true;
    config.board.en_rise = en_rise;
    return config;
}

// The board's state settles on the chip's own thread: waited for, within reason.
bool runs_its_application(const simchip::SimulatedChip& chip) {
    for (int wait = 0; wait < 200 && !chip.board().running_application; ++wait) std::this_thread::sleep_for(5ms);
    return chip.board().running_application;
}

bool ends_with(const std::string& text, const std::string& end) { return text.ends_with(end); }

}  // namespace

TEST(ResetCircuit, TheFlasherResetsTheBoardIntoItsLoaderAndRestartsIt) {
    using simchip::LineDriver;
    struct Case {
        const char* name;
        std::chrono::microseconds en_rise;
        LineDriver driver;
        unsigned application_starts;  // with the final restart
    };
    const std::vector<Case> cases = {
        {"0.1 µF on EN, Linux", 1ms, LineDriver::one_call, 1},
        {"1 µF on EN, Windows driver writing each line", 10ms, LineDriver::one_at_a_time, 1},
        {"no capacitor, Linux", 0ms, LineDriver::one_call, 1},
        {"no capacitor, Windows CDC driver", 0ms, LineDriver::cdc_acm, 1},
        // EN rises after the short hold has let IO0 go: the application starts,
        // and the next round's long hold gets the loader.
        {"a slow EN: the 500 ms hold", 100ms, LineDriver::one_call, 2},
    };
    const Flashing flashing(data_image(10 * 1024, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::SimulatedChip chip(board_with_reset_circuit(c.en_rise));
        const Outcome outcome = flashing.run(chip, c.driver);
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_TRUE(flashing.written_in(chip));
        EXPECT_NE(outcome.progress.find("Redémarrage de la carte...\nLa carte a redémarré.\n"), std::string::npos)
            << outcome.progress;
        // The board runs its application and is not held by the lines left behind.
        EXPECT_TRUE(runs_its_application(chip));
        EXPECT_EQ(chip.stats().application_starts, c.application_starts);
        EXPECT_EQ(chip.stats().loader_starts, 1u);
        const simchip::BoardState board = chip.board();
        EXPECT_FALSE(board.dtr);
        EXPECT_FALSE(board.rts);
        EXPECT_FALSE(board.held_in_reset);
    }
}

TEST(ResetCircuit, LinesWrittenOneAtATimeLoseABoardWithoutCapacitor) {
    // Between the two writes EN is already high while IO0 still is: such a
    // board starts its application every time. The CDC driver, which only
    // passes the lines on with DTR, and Linux, which sets both in one call,
    // get it into the loader (above).
    simchip::SimulatedChip chip(board_with_reset_circuit(0ms));
    const Flashing flashing(data_image(1024, 2));
    const Outcome outcome = flashing.run(chip, simchip::LineDriver::one_at_a_time);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.message.find("La carte a démarré son programme au lieu de passer en mode téléchargement"),
              std::string::npos)
        << outcome.message;
    EXPECT_EQ(chip.stats().loader_starts, 0u);
    EXPECT_TRUE(ends_with(outcome.message, UNTOUCHED)) << outcome.message;
}

TEST(LateReplies, AnEraseSlowerThanItsTimeOutIsWaitedFor) {
    simchip::Config config;
    config.faults.erase_delay = 3500ms;  // past the 3 s that a small erase is given
    simchip::SimulatedChip chip(config);
    const Flashing flashing(data_image(8 * 1024, 3));
    const Outcome outcome = flashing.run(chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_TRUE(flashing.written_in(chip));
    EXPECT_EQ(chip.stats().flash_begins, 1u);
}

TEST(ErrorStatus, AChipErrorIsReportedWithItsCode) {
    // The chip's flash is smaller than the address written, though its id
    // claims 4 MiB: its hash of the region fails with a read error, which
    // the message names.
    simchip::Config config;
    config.flash_size = 1024 * 1024;
    config.silicon.flash_id = 0x1640C8;
    simchip::SimulatedChip chip(config);
    const Flashing flashing(data_image(4 * 1024, 4));
    const Outcome outcome = flashing.run(chip.device());
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.message.find("la carte signale une erreur : erreur de lecture de la mémoire flash (code 0x09)"),
              std::string::npos)
        << outcome.message;
    EXPECT_EQ(outcome.message.find("illisible"), std::string::npos);
    EXPECT_EQ(chip.stats().flash_begins, 0u);
}

TEST(BusyPort, APortFreedWithinSecondsIsFlashed) {
    simchip::SimulatedChip chip;
    const int holder = ::open(chip.device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::jthread release([holder] {
        std::this_thread::sleep_for(1500ms);
        ::close(holder);
    });
    const Flashing flashing(data_image(4 * 1024, 5));
    const Outcome outcome = flashing.run(chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_TRUE(flashing.written_in(chip));
}

TEST(SlowerSpeed, ALineThatDoesNotHoldTheSpeedIsWrittenSlower) {
    struct Case {
        const char* name;
        std::uint32_t damaged_above;
        bool only_data;
        std::vector<std::string> said;
    };
    const std::string at_230400 = "La liaison ne tient pas 460800 bauds : écriture à 230400 bauds, plus lente.";
    const std::string at_115200 = "La liaison ne tient pas 230400 bauds : écriture à 115200 bauds, plus lente.";
    const std::vector<Case> cases = {
        {"nothing gets through above 115200", 115200, false, {at_230400, at_115200, "Vitesse : 115200 bauds"}},
        {"data blocks arrive damaged at 460800", 230400, true, {at_230400, "Vitesse : 230400 bauds"}},
    };
    const Flashing flashing(data_image(20 * 1024, 6));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config = board_with_reset_circuit(1ms);
        config.faults.damaged_above_baud = c.damaged_above;
        config.faults.only_data_damaged = c.only_data;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flashing.run(chip);
        ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
        EXPECT_TRUE(flashing.written_in(chip));
        for (const std::string& line : c.said) EXPECT_NE(outcome.progress.find(line), std::string::npos) << line;
        EXPECT_NE(outcome.progress.find("Vérification : contenu identique au fichier."), std::string::npos);
    }
}

TEST(SlowerSpeed, WithoutModemLinesTheUserIsAskedForTheButtons) {
    simchip::Config config;
    config.faults.damaged_above_baud = 115200;
    simchip::SimulatedChip chip(config);
    const Flashing flashing(data_image(4 * 1024, 7));
    const Outcome outcome = flashing.run(chip.device());
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.message.find("La liaison ne tient pas 460800 bauds. Maintenez le bouton BOOT"), std::string::npos)
        << outcome.message;
    EXPECT_TRUE(ends_with(outcome.message, UNTOUCHED)) << outcome.message;
}

TEST(BoardState, AFailureSaysWhatBecameOfTheMemoryAndRestartsTheBoard) {
    struct Case {
        const char* name;
        simchip::Faults faults;
        std::string ends;
    };
    simchip::Faults other_chip;
    other_chip.magic = simchip::ESP32S3_MAGIC;
    simchip::Faults stuck_bit;
    stuck_bit.corrupt_flash_at = DATA_OFFSET + 5;
    const std::vector<Case> cases = {
        {"another chip: nothing erased", other_chip, UNTOUCHED},
        {"a verification that fails", stuck_bit, PARTLY_REWRITTEN},
    };
    const Flashing flashing(data_image(16 * 1024, 8));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config = board_with_reset_circuit(1ms);
        config.faults = c.faults;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flashing.run(chip);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_TRUE(ends_with(outcome.message, c.ends)) << outcome.message;
        // With modem lines the board is restarted: no button to press.
        EXPECT_EQ(outcome.message.find("EN/RESET"), std::string::npos) << outcome.message;
        EXPECT_TRUE(runs_its_application(chip));
        EXPECT_FALSE(chip.board().held_in_reset);
    }
}
