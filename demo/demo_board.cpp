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

std::optional<simchip::Config> board_config(const std::string& board) {
    simchip::Config config;
    // A development board: its USB adapter resets the chip through DTR and RTS.
    config.board.auto_reset = true;
    if (board.empty() || board == "esp32") return config;
    if (board == "none") return std::nullopt;
    if (board == "silent") config.faults.silent = true;
    else if (board == "esp32s3") config.faults.magic = simchip::ESP32S3_MAGIC;
    else if (board == "flaky") {
        config.faults.lose_reply = FLAKY_RATE;
        config.faults.corrupt_reply = FLAKY_RATE;
        config.faults.noise = FLAKY_RATE;
    } else {
        std::cerr << "DEMO_BOARD inconnu : " << board << " (esp32, none, silent, esp32s3 ou flaky) ; carte saine utilisée.\n";
    }
    return config;
}

// The simulated board, alive until the process ends, then dumped.
struct DumpedBoard {
    explicit DumpedBoard(const simchip::Config& config) : chip(config) {}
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
        const char* setting = std::getenv("DEMO_BOARD");
        return board_config(setting != nullptr ? setting : "");
    }();
    if (!config) return nullptr;
    static DumpedBoard board(*config);
    return &board.chip;
}
