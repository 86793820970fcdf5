// The demo's port listing: one USB adapter whose device is a simulated ESP32.
// DEMO_BOARD chooses the board: unset or "esp32" a healthy ESP32, "none" no
// serial port, "silent" a port where no chip answers, "esp32s3" another chip,
// "flaky" a line that loses and damages some replies. The line and the chip
// are paced like a real board's; DEMO_SPEED=fast answers at once. When the
// program ends, the simulated flash is written to flash-dump.bin beside the
// executable.
#include "simulator/simulated_chip.hpp"
#include "platform/executable_dir.hpp"
#include "platform/serial_ports.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr const char* ADAPTER_DESCRIPTION = "CP2102 USB to UART Bridge Controller";
constexpr const char* DUMP_FILE = "flash-dump.bin";
constexpr double FLAKY_RATE = 0.03;

std::optional<simchip::Config> board_config(const std::string& board, const std::string& speed) {
    simchip::Config config;
    if (speed.empty() || speed == "real") {
        config.timing.paced = true;
    } else if (speed != "fast") {
        std::cerr << "DEMO_SPEED inconnu : " << speed << " (real ou fast) ; vitesse d'une vraie carte utilisée.\n";
        config.timing.paced = true;
    }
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
struct DemoBoard {
    explicit DemoBoard(const simchip::Config& config) : chip(config) {}
    ~DemoBoard() {
        const auto directory = executable_dir();
        if (!directory) return;
        const auto flash = chip.flash();
        std::ofstream out(*directory + "/" + DUMP_FILE, std::ios::binary);
        out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }
    simchip::SimulatedChip chip;
};

}  // namespace

std::vector<PortInfo> list_serial_ports() {
    const char* board_name = std::getenv("DEMO_BOARD");
    const char* speed = std::getenv("DEMO_SPEED");
    const auto config = board_config(board_name != nullptr ? board_name : "", speed != nullptr ? speed : "");
    if (!config) return {};
    static DemoBoard board(*config);
    return {PortInfo{board.chip.device(), ADAPTER_DESCRIPTION}};
}
