// What real USB adapters bring, played on the simulated chip: replies held
// back by the adapter (and the hint the user gets), and the trace that
// esp32-rom-flash --trace leaves for support.
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The opening words are enough to count the hint, whatever follows them.
const std::string HELD_HINT = "Les réponses de la carte arrivent avec ";

// A data image (no header of its own) written to a file in `dir`.
std::string data_file(const testsupport::TempDir& dir, std::size_t size) {
    // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    // Byte 0 stays zero: random data could otherwise begin with 0xE9, the first byte of an ESP
    // image.
    for (std::size_t i = 1; i < size; ++i) bytes[i] = static_cast<char>(random());
    const auto path = dir.path() / "data.bin";
    testsupport::write_file(path, bytes);
    return path.string();
}

// The flasher's arguments without a program name. An empty `trace` leaves the option out;
// otherwise it goes before the write-flash command, with the other general options.
std::vector<std::string> request(const std::string& port, const std::string& file, const std::string& trace = {}) {
    std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", "460800"};
    if (!trace.empty()) args.insert(args.end(), {"--trace", trace});
    args.insert(args.end(), {"write-flash", "0x100000", file});
    return args;
}

// Occurrences that don't overlap, as each search resumes after the last match. `what` must not be
// empty: the position would stop advancing and the loop would not end.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++found;
    return found;
}

// A final newline adds no empty line, so back() is the last line written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(HeldReplies, AnAdapterThatHoldsRepliesGetsOneHintAndTheFlashingGoesOn) {
    testsupport::TempDir dir;
    const std::string file = data_file(dir, 8 * 1024);
    // The run at 0 ms is the control: the same file and request must give no hint.
    for (const auto latency : {16ms, 0ms}) {
        SCOPED_TRACE(latency.count());
        simchip::Config config;
        config.board.adapter_latency = latency;
        simchip::SimulatedChip chip(config);
        std::ostringstream progress;
        ASSERT_NO_THROW(esprom::flash(request(chip.device(), file), progress)) << progress.str();
        // Exactly one, although the 8 KiB file takes several commands and each has its own reply:
        // the hint must not be repeated.
        EXPECT_EQ(count(progress.str(), HELD_HINT), latency > 0ms ? 1u : 0u) << progress.str();
        if (latency > 0ms) {
            EXPECT_NE(progress.str().find("latency_timer"), std::string::npos) << progress.str();
        }
    }
}

TEST(Trace, ListsEveryCommandTheChipReceivedAndItsReply) {
    testsupport::TempDir dir;
    // 5123 bytes: one full block of 4096, then 1027 bytes that need a second one.
    const std::string file = data_file(dir, 5 * 1024 + 3);
    // The space and the accents check that such a path reaches the file system intact.
    const auto trace_path = dir.path() / "trace été.txt";
    // A development board: the reset through the modem lines, then its boot text.
    simchip::Config config;
    config.board.auto_reset = true;
    simchip::SimulatedChip chip(config);
    std::ostringstream progress;
    // The callback ignores the port name and speed it could choose from: it opens the simulated
    // board's own line at the requested baud.
    ASSERT_NO_THROW(esprom::flash(request(chip.device(), file, trace_path.string()), progress,
                                  [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); }));
    const std::string trace = testsupport::read_file(trace_path);
    const unsigned blocks = chip.stats().flash_data_blocks;
    ASSERT_EQ(blocks, 2u);  // blocks of 4 KiB
    // 4112 is a 16-byte header plus 4096 bytes of data. Both blocks must have this size, so the
    // short last one is sent padded.
    EXPECT_EQ(count(trace, " > FLASH_DATA size=4112 "), blocks) << trace;
    EXPECT_EQ(count(trace, " < FLASH_DATA size=4 value="), blocks) << trace;
    for (unsigned seq = 0; seq < blocks; ++seq) {
        EXPECT_NE(trace.find("FLASH_DATA size=4112 seq=" + std::to_string(seq) + " "), std::string::npos) << seq;
    }
    // Each event is looked for anywhere in the trace, not in this order. On the usual reset
    // circuit, DTR=0 RTS=1 holds the chip in reset, then DTR=1 RTS=0 starts it with GPIO0 low, in
    // download mode.
    for (const std::string& event : {std::string(" = lines DTR=0 RTS=1"), std::string(" = lines DTR=1 RTS=0"),
                                     std::string(" = speed 460800"), std::string(" > CHANGE_BAUDRATE size=8"),
                                     std::string(" < SYNC size=4 value=0x20120707 status=00 error=00"),
                                     std::string(" < text \"ets Jun  8 2016 00:22:57\\r\\n"),
                                     std::string(" > SPI_FLASH_MD5 size=16"), std::string(" = done")}) {
        EXPECT_NE(trace.find(event), std::string::npos) << event << "\n" << trace;
    }
}

TEST(Trace, EndsAtTheCutWhenThePortVanishes) {
    testsupport::TempDir dir;
    // Eight blocks of 4 KiB, so a cut after three falls well before the end.
    const std::string file = data_file(dir, 32 * 1024);
    const auto trace_path = dir.path() / "trace.txt";
    simchip::Config config;
    config.faults.vanish_after_blocks = 3;
    simchip::SimulatedChip chip(config);
    std::ostringstream progress;
    EXPECT_THROW(esprom::flash(request(chip.device(), file, trace_path.string()), progress), esprom::FlashError);
    const std::vector<std::string> lines = lines_of(testsupport::read_file(trace_path));
    // The checks below index the last two lines, so a shorter trace has to stop the test here.
    ASSERT_GE(lines.size(), 2u);
    // Three blocks of 4 KiB answered, the fourth sent when the port went.
    EXPECT_EQ(count(testsupport::read_file(trace_path), " > FLASH_DATA "), 4u);
    // Sequence numbers start at 0, so seq=3 is the fourth block. Being next to last, it has no
    // reply traced between it and the failure.
    EXPECT_NE(lines[lines.size() - 2].find(" > FLASH_DATA size=4112 seq=3 "), std::string::npos) << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find(" = failed: La liaison avec la carte est perdue"), std::string::npos) << lines.back();
}

TEST(Trace, IsOnDiskLineByLineWhenTheProgramIsKilled) {
    testsupport::TempDir dir;
    // At 460800 baud and 10 bits per byte, 256 KiB needs about 5.7 seconds, so an interruption
    // after 2 seconds comes before the end.
    const std::string file = data_file(dir, 256 * 1024);
    const auto trace_path = dir.path() / "trace.txt";
    simchip::Config config;
    config.timing.paced = true;  // a real board's pace: the program is killed mid-write
    simchip::SimulatedChip chip(config);
    std::vector<std::string> argv = request(chip.device(), file, trace_path.string());
    // Run as a separate process, since the interruption would otherwise end the test program too;
    // argv therefore needs the executable first.
    argv.insert(argv.begin(), ESP32_ROM_FLASH);
    // Ctrl+C: the program ends at once, nothing of its own is flushed.
    const auto result = testsupport::run_process({.argv = argv, .interrupt_after = 2s});
    EXPECT_NE(result.status, 0);
    const std::string trace = testsupport::read_file(trace_path);
    const std::size_t traced = count(trace, " > FLASH_DATA ");
    // Without this, a run cut before its first block would satisfy both bounds below with zeros.
    EXPECT_GT(traced, 0u) << trace;
    // A block is traced just before it is sent.
    EXPECT_GE(traced, chip.stats().flash_data_blocks);
    // The one extra is a block traced but cut off before the chip had it: with 20 received, the
    // trace may hold 20 or 21.
    EXPECT_LE(traced, chip.stats().flash_data_blocks + 1);
}
