/*
 * Turns two environment variables into a simulator configuration and keeps one chip built from it
 * in a function-local static. The variables are read on the first call only, so later changes to
 * them have no effect. Callers share the chip through a pointer they must not delete. A normal
 * exit runs the static's destructor, which saves the flash; an abort skips it.
 */
#include "demo_board.hpp"

#include "platform/executable_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr const char* DUMP_FILE = "flash-dump.bin";
constexpr double FLAKY_RATE = 0.03;

std::optional<simchip::Config> board_config(const std::string& board, const std::string& speed) {
    simchip::Config config;
    // A development board: its USB adapter resets the chip through DTR and RTS.
    config.board.auto_reset = true;
    // The line and the chip are paced like a real board's; DEMO_SPEED=fast answers at once.
    if (speed.empty() || speed == "real") {
        config.timing.paced = true;
    } else if (speed != "fast") {
        std::cerr << "DEMO_SPEED inconnu : " << speed << " (real ou fast) ; vitesse d'une vraie carte utilisée.\n";
        config.timing.paced = true;
    }
    // A name that apply_board accepts returns here and never reaches the fault cases below.
    if (board.empty() || simchip::apply_board(board, config)) return config;
    if (board == "none") return std::nullopt;
    if (board == "silent") config.faults.silent = true;
    else if (board == "esp32s3") config.faults.magic = simchip::ESP32S3_MAGIC;
    else if (board == "flaky") {
        config.faults.lose_reply = FLAKY_RATE;
        config.faults.corrupt_reply = FLAKY_RATE;
        config.faults.noise = FLAKY_RATE;
    } else if (board == "no-deflate") {
        config.faults.lacks_compressed_download = true;
    } else {
        // An unknown name only warns: the caller still gets a board, not nullopt.
        std::cerr << "DEMO_BOARD inconnu : " << board << " (none, silent, esp32s3, flaky, no-deflate, "
                  << simchip::board_names() << ") ; carte saine utilisée.\n";
    }
    return config;
}

// The simulated board, alive until the process ends, then dumped.
struct DumpedBoard {
    explicit DumpedBoard(const simchip::Config& config) : chip(config) {}
    // The chip is a member, so it is still alive while this body reads its flash. With no
    // executable directory, nothing is written.
    ~DumpedBoard() {
        const auto directory = executable_dir();
        if (!directory) return;
        const auto flash = chip.flash();
        std::ofstream out(*directory + "/" + DUMP_FILE, std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }
    simchip::SimulatedChip chip;
};

}  // namespace

simchip::SimulatedChip* demo_board() {
    static const std::optional<simchip::Config> config = [] {
        const char* board = std::getenv("DEMO_BOARD");
        const char* speed = std::getenv("DEMO_SPEED");
        return board_config(board != nullptr ? board : "", speed != nullptr ? speed : "");
    }();
    if (!config) return nullptr;
    // Reached only when there is a configuration, so "none" builds no chip and leaves no dump.
    static DumpedBoard board(*config);
    return &board.chip;
}
