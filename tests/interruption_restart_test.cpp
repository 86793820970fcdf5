// The interruption's restart of every open session's board, through the
// simulated auto-reset circuit: each board interrupted mid-write runs its
// program again (EN pulsed with IO0 high), and what became of its memory is
// known. Each case runs in a process of its own: the interruption ends the
// program, leaving its sessions where they stood.
#include "flasher/flasher.hpp"
#include "flasher/run/interruption.hpp"
#include "simulator/board_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// Tells the test when the first block is written: the board is being written.
class WritingSignal final : public esprom::Progress {
public:
    void step(std::string_view) override {}
    void begin_wait(std::string_view) override {}
    void still_waiting() override {}
    void end_wait() override {}
    void start_bar(std::uint64_t) override {}
    // A first block written: the erase has surely gone.
    void advance_bar(std::uint64_t done) override {
        if (done == 0) return;
        const std::lock_guard lock(mutex_);
        writing_ = true;
        started_.notify_all();
    }
    void finish_bar() override {}

    void wait_for_writing() {
        std::unique_lock lock(mutex_);
        started_.wait(lock, [&] { return writing_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable started_;
    bool writing_ = false;
};

// Two boards written at once, both interrupted mid-write; exits 0 when every
// check holds, else with the number of the first that failed.
[[noreturn]] void interrupt_two_boards_mid_write() {
    testsupport::TempDir dir;
    const imagebuilder::Bytes firmware = imagebuilder::application_of_size(256 * 1024, 8);
    testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    simchip::Config config;
    config.board.auto_reset = true;
    config.timing.paced = true;
    simchip::SimulatedChip first(config);
    simchip::SimulatedChip second(config);
    WritingSignal first_progress;
    WritingSignal second_progress;
    const auto flash_on = [&](simchip::SimulatedChip& chip, WritingSignal& progress) {
        const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--no-stub", "write-flash",
                                               "0x10000", (dir.path() / "firmware.bin").string()};
        return std::thread([&chip, &progress, args] {
            try {
                esprom::flash(args, progress, [&chip](const std::string&, unsigned baud) {
                    return simchip::open_board_line(chip, baud);
                });
            } catch (...) {
            }
        });
    };
    std::thread first_session = flash_on(first, first_progress);
    std::thread second_session = flash_on(second, second_progress);
    first_progress.wait_for_writing();
    second_progress.wait_for_writing();
    const unsigned first_starts = first.stats().application_starts;
    const unsigned second_starts = second.stats().application_starts;

    esprom::Interruption seen;
    const esprom::InterruptionStep keep([&](esprom::Interruption& interruption) { seen = interruption; });
    esprom::run_interruption();
    first_session.detach();
    second_session.detach();

    if (seen.boards.size() != 2) std::_Exit(1);
    for (const esprom::InterruptedBoard& board : seen.boards) {
        if (!board.restarted || !board.memory_touched) std::_Exit(2);
        if (esprom::interrupted_board_state(board) !=
            "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.") {
            std::_Exit(3);
        }
    }
    // Each chip started its program again, and nothing put it back into its loader.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (first.stats().application_starts != first_starts + 1) std::_Exit(4);
    if (second.stats().application_starts != second_starts + 1) std::_Exit(5);
    std::_Exit(0);
}

// A board whose lines the adapter takes but nothing carries to EN,
// interrupted mid-write: its pulse restarts nothing, and the user is asked
// for the button. Exits 0 when every check holds.
[[noreturn]] void interrupt_a_board_whose_lines_reach_nothing() {
    testsupport::TempDir dir;
    const imagebuilder::Bytes firmware = imagebuilder::application_of_size(256 * 1024, 8);
    testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    simchip::Config config;
    config.board.lines_unwired = true;
    config.timing.paced = true;
    simchip::SimulatedChip chip(config);
    WritingSignal progress;
    const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--no-stub", "write-flash",
                                           "0x10000", (dir.path() / "firmware.bin").string()};
    std::thread session([&chip, &progress, args] {
        try {
            esprom::flash(args, progress, [&chip](const std::string&, unsigned baud) { return simchip::open_board_line(chip, baud); });
        } catch (...) {
        }
    });
    progress.wait_for_writing();

    esprom::Interruption seen;
    const esprom::InterruptionStep keep([&](esprom::Interruption& interruption) { seen = interruption; });
    esprom::run_interruption();
    session.detach();

    if (seen.boards.size() != 1) std::_Exit(1);
    if (seen.boards[0].restarted || !seen.boards[0].memory_touched) std::_Exit(2);
    if (esprom::interrupted_board_state(seen.boards[0]) !=
        "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.\n"
        "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.") {
        std::_Exit(3);
    }
    if (chip.stats().application_starts != 0) std::_Exit(4);
    std::_Exit(0);
}

}  // namespace

TEST(InterruptionRestart, ABoardWhoseLinesWereNotSeenToResetItIsNotSaidRestarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interrupt_a_board_whose_lines_reach_nothing(), ::testing::ExitedWithCode(0), "");
}

TEST(InterruptionRestart, EveryOpenSessionsBoardRunsItsProgramAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(interrupt_two_boards_mid_write(), ::testing::ExitedWithCode(0), "");
}
