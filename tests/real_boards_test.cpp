// Boards and drivers as they really are, on simulated boards: a reset is
// taken as done only when the chip shows it (modem lines that reach nothing,
// an EN pulse too short), a speed that does not hold is left without a
// reset, and a speed the host's driver refuses is one more reason to go
// slower.
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/line/port_errors.hpp"
#include "flasher/line/port_holders.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t DATA_OFFSET = 0x100000;
const std::string RESTART_TRIED = "Redémarrage de la carte...\n";
const std::string RESTARTED = "Redémarrage de la carte...\nLa carte a redémarré.\n";
const std::string NOT_RESTARTED =
    "Redémarrage de la carte...\nLa carte n'a pas redémarré d'elle-même. Appuyez sur le bouton EN/RESET de la "
    "carte (ou débranchez-la puis rebranchez-la) pour lancer le nouveau programme.\n";
const std::string PRESS_RESET = "\nAppuyez sur le bouton EN/RESET de la carte pour la redémarrer.\n";
const std::string UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.";

// A data image (a file system, say): no header of its own.
Bytes data_image(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    bytes[0] = 0x00;
    return bytes;
}

struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string progress;
};

// A host driver that refuses some speeds, as some USB adapters' do.
class RefusingLine final : public esprom::SerialLine {
public:
    RefusingLine(std::unique_ptr<esprom::SerialLine> line, std::string port, unsigned refused)
        : line_(std::move(line)), port_(std::move(port)), refused_(refused) {}

    void write(std::span<const std::uint8_t> bytes) override { line_->write(bytes); }
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) override {
        return line_->read(buffer, timeout);
    }
    void set_baud(unsigned baud) override {
        if (baud == refused_) throw esprom::speed_refused(port_, baud);
        line_->set_baud(baud);
    }
    bool set_modem_lines(bool dtr, bool rts) override { return line_->set_modem_lines(dtr, rts); }
    void discard_input() override { line_->discard_input(); }
    bool is_usb_adapter() const override { return true; }

private:
    std::unique_ptr<esprom::SerialLine> line_;
    std::string port_;
    unsigned refused_;
};

// One image written at DATA_OFFSET, at 460800 bauds, through the board's line.
class Flashing {
public:
    explicit Flashing(Bytes image) : image_(std::move(image)) {
        testsupport::write_file(path(), std::string(image_.begin(), image_.end()));
    }

    Outcome run(const std::string& port, const esprom::LineOpener& open_line) const {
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

    Outcome run(simchip::SimulatedChip& chip) const {
        return run(chip.device(),
                   [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); });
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

simchip::Config wired_board() {
    simchip::Config config;
    config.board.auto_reset = true;
    return config;
}

simchip::Config unwired_board() {
    simchip::Config config;
    config.board.lines_unwired = true;
    return config;
}

// Left in its loader by an earlier run; EN must be held low 300 ms, longer
// than the flasher's pulses.
simchip::Config board_with_a_slow_en() {
    simchip::Config config = wired_board();
    config.board.starts_in_loader = true;
    config.board.en_low_needed = 300ms;
    return config;
}

// The board's state settles on the chip's own thread: waited for, within reason.
bool runs_its_application(const simchip::SimulatedChip& chip) {
    for (int wait = 0; wait < 200 && !chip.board().running_application; ++wait) std::this_thread::sleep_for(5ms);
    return chip.board().running_application;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(ResetSeen, TheRestartIsSaidDoneOnlyWhenTheBoardShowsIt) {
    struct Case {
        const char* name;
        simchip::Config config;
        bool resets;
    };
    const std::vector<Case> cases = {
        {"wired: the boot text follows each pulse", wired_board(), true},
        {"modem lines taken by the adapter but wired to nothing", unwired_board(), false},
        {"an EN pulse too short for the board", board_with_a_slow_en(), false},
    };
    const Flashing flashing(data_image(6 * 1024, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::SimulatedChip chip(c.config);
        const Outcome outcome = flashing.run(chip);
        ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
        EXPECT_TRUE(flashing.written_in(chip));
        EXPECT_TRUE(has(outcome.progress, c.resets ? RESTARTED : NOT_RESTARTED)) << outcome.progress;
        EXPECT_EQ(chip.stats().loader_starts, c.resets ? 1u : 0u);
        EXPECT_EQ(chip.stats().application_starts, c.resets ? 1u : 0u);
        if (c.resets) {
            EXPECT_TRUE(runs_its_application(chip));
        }
        EXPECT_FALSE(chip.board().held_in_reset);
    }
}

TEST(ResetSeen, AFailureOnABoardThatDoesNotResetAsksForTheButton) {
    // Another chip: the session fails after the connection. The pulse that
    // follows reaches nothing, so the user is asked for EN/RESET.
    for (simchip::Config config : {unwired_board(), board_with_a_slow_en()}) {
        config.faults.magic = simchip::ESP32S3_MAGIC;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = Flashing(data_image(1024, 2)).run(chip);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_TRUE(has(outcome.message, PRESS_RESET + UNTOUCHED)) << outcome.message;
        EXPECT_EQ(chip.stats().application_starts, 0u);
    }
}

TEST(SpeedWithoutReset, DamagedBlocksAtASpeedAreWrittenSlowerWithoutAReset) {
    // Commands get through at 460800, data blocks arrive damaged: the chip is
    // told 230400 at 460800, on a board that resets and one that cannot.
    const Flashing flashing(data_image(12 * 1024, 3));
    for (simchip::Config config : {wired_board(), unwired_board()}) {
        SCOPED_TRACE(config.board.lines_unwired ? "unwired" : "wired");
        config.faults.damaged_above_baud = 230400;
        config.faults.only_data_damaged = true;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flashing.run(chip);
        ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
        EXPECT_TRUE(flashing.written_in(chip));
        EXPECT_TRUE(has(outcome.progress, "La liaison ne tient pas 460800 bauds : écriture à 230400 bauds, plus lente.\n"
                                          "Vitesse : 230400 bauds\n"))
            << outcome.progress;
        EXPECT_FALSE(has(outcome.progress, "Nouvelle connexion")) << outcome.progress;
        EXPECT_EQ(chip.stats().baud_changes, 2u);
        EXPECT_EQ(chip.stats().loader_starts, config.board.lines_unwired ? 0u : 1u);
    }
}

TEST(SpeedWithoutReset, ASpeedTheHostsDriverRefusesIsOneMoreReasonToGoSlower) {
    simchip::SimulatedChip chip(wired_board());
    const Flashing flashing(data_image(4 * 1024, 4));
    const Outcome outcome = flashing.run(chip.device(), [&chip](const std::string& port, unsigned baud) {
        return std::make_unique<RefusingLine>(simchip::open_board_line(chip, baud), port, 460800);
    });
    ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
    EXPECT_TRUE(flashing.written_in(chip));
    EXPECT_TRUE(has(outcome.progress, "Le port série « " + chip.device() +
                                          " » refuse la vitesse de 460800 bauds. Écriture à 230400 bauds, plus "
                                          "lente.\nVitesse : 230400 bauds\n"))
        << outcome.progress;
    // The chip was never sent to a speed the host could not follow.
    EXPECT_EQ(chip.stats().baud_changes, 1u);
    EXPECT_EQ(chip.stats().loader_starts, 1u);
}

TEST(OtherChips, AnEsp8266IsNamedNotTakenForASilentBoard) {
    // Its ROM answers with two status bytes: on a bare port and on a board
    // with its reset circuit, the user is told what the board is.
    for (const bool wired : {false, true}) {
        SCOPED_TRACE(wired ? "reset circuit" : "no modem lines");
        simchip::Config config = wired ? wired_board() : simchip::Config{};
        config.faults.magic = simchip::ESP8266_MAGIC;
        simchip::SimulatedChip chip(config);
        const Flashing flashing(data_image(1024, 5));
        const Outcome outcome = wired ? flashing.run(chip) : flashing.run(chip.device(), esprom::open_serial_line);
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_EQ(outcome.message,
                  "La puce de cette carte est un ESP8266 : ce programme ne flashe que l'ESP32 d'origine.\n" + UNTOUCHED);
        EXPECT_GE(chip.stats().syncs_answered, 1u);
        EXPECT_EQ(chip.stats().flash_begins, 0u);
    }
}

TEST(PortHolders, AProgramThatHoldsThePortIsNamedAndTheBoardLeftAlone) {
    simchip::SimulatedChip chip;
    // A serial monitor: the port open, without a lock, in another program.
    const pid_t monitor = ::fork();
    ASSERT_GE(monitor, 0);
    if (monitor == 0) {
        if (::open(chip.device().c_str(), O_RDWR | O_NOCTTY) < 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    for (int wait = 0; wait < 400 && esprom::port_holders(chip.device()).empty(); ++wait) std::this_thread::sleep_for(5ms);
    const Outcome outcome = Flashing(data_image(1024, 6)).run(chip.device(), esprom::open_serial_line);
    ::kill(monitor, SIGKILL);
    ::waitpid(monitor, nullptr, 0);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.message, "Le port « " + chip.device() + " » est déjà utilisé par « sleep » (processus " +
                                   std::to_string(monitor) + ") : fermez ce programme, puis relancez.\n" + UNTOUCHED);
    EXPECT_EQ(chip.stats().bytes_from_host, 0u);
}
