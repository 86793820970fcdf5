// esp32-rom-flash interrupted at each stage (SIGINT, SIGTERM, SIGHUP, SIGQUIT),
// with its standard output closed by its reader (SIGPIPE), and past a file
// size limit (SIGXFSZ): what it says of the board, its exit status, and what
// reached the simulated chip.
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t FIRMWARE_AT = 0x10000;
const std::string UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.\n";
const std::string PARTLY_REWRITTEN =
    "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.\n";
// A pseudo-terminal has no modem lines: the board cannot be restarted by the program.
const std::string PRESS_RESET = "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.\n";

bool holds_at(const Bytes& flash, std::size_t offset, const Bytes& image) {
    return flash.size() >= offset + image.size() && std::equal(image.begin(), image.end(), flash.begin() + offset);
}

struct Flashing {
    testsupport::TempDir dir;
    Bytes firmware = imagebuilder::application_of_size(96 * 1024, 7);
    fs::path firmware_path = dir.path() / "firmware.bin";

    Flashing() { testsupport::write_file(firmware_path, std::string(firmware.begin(), firmware.end())); }

    testsupport::ProcessOptions options(const simchip::SimulatedChip& chip) const {
        testsupport::ProcessOptions options;
        options.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(), "--baud", "460800", "--no-stub",
                        "write-flash", "0x10000", firmware_path.string()};
        options.timeout = std::chrono::seconds(60);
        return options;
    }
};

}  // namespace

TEST(Interruption, EachSignalAtEachStageSaysTheBoardsMemoryAndEnds) {
    struct Stage {
        const char* name;
        const char* text;  // on standard output when the signal is sent
        simchip::Faults faults;
        bool paced;
    };
    simchip::Faults silent;
    silent.silent = true;
    simchip::Faults slow_erase;
    slow_erase.erase_delay = std::chrono::milliseconds(3000);
    const std::vector<Stage> stages = {
        {"connecting", "Connexion à la carte sur", silent, false},
        {"erasing", "Effacement et écriture", slow_erase, false},
        {"writing", "  25 %", {}, true},
    };
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(std::string(stage.name) + ", signal " + std::to_string(signal));
            simchip::Config config;
            config.faults = stage.faults;
            config.timing.paced = stage.paced;
            simchip::SimulatedChip chip(config);
            Flashing flashing;
            testsupport::ProcessOptions options = flashing.options(chip);
            options.signal_when_out_holds = stage.text;
            options.signal_number = signal;
            const testsupport::ProcessResult result = testsupport::run_process(options);
            ASSERT_FALSE(result.timed_out);
            EXPECT_EQ(result.status, 128 + signal) << result.out << result.err;
            // Connected or not, the last line says what became of the memory:
            // never untouched once the chip got an erase (an erase sent but
            // dropped with the line's output is still told as one).
            const bool erased_sent = chip.stats().flash_begins > 0;
            const std::string told = "Téléversement interrompu sur « " + chip.device() + " ».\n" + PRESS_RESET;
            EXPECT_TRUE(result.err.ends_with(told + PARTLY_REWRITTEN) || (!erased_sent && result.err.ends_with(told + UNTOUCHED)))
                << result.err;
            if (std::string(stage.name) == "connecting") {
                EXPECT_TRUE(result.err.ends_with(told + UNTOUCHED)) << result.err;
            }
            if (std::string(stage.name) == "writing") {
                EXPECT_TRUE(erased_sent);
            }
            EXPECT_FALSE(holds_at(chip.flash(), FIRMWARE_AT, flashing.firmware));
        }
    }
}

TEST(Interruption, AReaderThatGoesAwayDoesNotStopTheFlashing) {
    simchip::SimulatedChip chip;
    Flashing flashing;
    testsupport::ProcessOptions options = flashing.options(chip);
    options.close_out_when_it_holds = "Connexion à la carte sur";
    const testsupport::ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(holds_at(chip.flash(), FIRMWARE_AT, flashing.firmware));
}

// The signals that are not an end: the flashing goes on to its end.
TEST(Interruption, SignalsThatAreNoEndLeaveTheFlashingToFinish) {
    for (const int signal : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        simchip::Config config;
        config.timing.paced = true;
        simchip::SimulatedChip chip(config);
        Flashing flashing;
        testsupport::ProcessOptions options = flashing.options(chip);
        options.signal_when_out_holds = "  25 %";
        options.signal_number = signal;
        const testsupport::ProcessResult result = testsupport::run_process(options);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(holds_at(chip.flash(), FIRMWARE_AT, flashing.firmware));
    }
}

// A trace that grows past the size limit of files (ulimit -f): the trace
// stops, says why, and the flashing goes on.
TEST(Interruption, AFileSizeLimitStopsTheTraceNotTheFlashing) {
    simchip::SimulatedChip chip;
    Flashing flashing;
    const fs::path trace = flashing.dir.path() / "trace.txt";
    testsupport::ProcessOptions options = flashing.options(chip);
    // 16 blocks of 512 bytes: the trace reaches it during the connection.
    std::string command = "ulimit -f 16 && exec";
    options.argv.insert(options.argv.begin() + 1, {"--trace", trace.string()});
    for (const std::string& arg : options.argv) command += " '" + arg + "'";
    options.argv = {"/bin/sh", "-c", command};
    const testsupport::ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("ne peut plus être écrite (disque plein, ou taille des fichiers limitée par le système ?)"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(holds_at(chip.flash(), FIRMWARE_AT, flashing.firmware));
}
