#include "station_boards.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

namespace {

constexpr const char* DEFAULT_BOARDS = "esp32,esp32,esp32";
constexpr double FLAKY_RATE = 0.03;
constexpr long VANISH_AFTER_BLOCKS = 60;
// 24:0a:c4:00:00:00, then one more for each board of each batch.
constexpr std::uint64_t FIRST_MAC = 0x240AC4000000;
constexpr std::uint64_t MACS_PER_BATCH = 0x100;

std::string setting(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}

simchip::Config board_config(const std::string& kind, bool paced, std::uint64_t mac) {
    simchip::Config config;
    // A development board: its USB adapter resets the chip through DTR and RTS.
    config.board.auto_reset = true;
    config.timing.paced = paced;
    config.mac = mac;
    if (simchip::apply_board(kind, config)) return config;
    if (kind == "silent") config.faults.silent = true;
    else if (kind == "esp32s3") config.faults.magic = simchip::ESP32S3_MAGIC;
    else if (kind == "flaky") {
        config.faults.lose_reply = FLAKY_RATE;
        config.faults.corrupt_reply = FLAKY_RATE;
        config.faults.noise = FLAKY_RATE;
    } else if (kind == "vanish") {
        config.faults.vanish_after_blocks = VANISH_AFTER_BLOCKS;
    } else {
        std::cerr << "DEMO_BOARDS : carte inconnue : " << kind
                  << " (silent, esp32s3, flaky, vanish, none, " << simchip::board_names() << ") ; carte saine utilisée.\n";
    }
    return config;
}

bool paced() {
    const std::string speed = setting("DEMO_SPEED", "");
    if (speed.empty() || speed == "real") return true;
    if (speed != "fast") {
        std::cerr << "DEMO_SPEED inconnu : " << speed << " (real ou fast) ; vitesse d'une vraie carte utilisée.\n";
        return true;
    }
    return false;
}

// The boards plugged in now, alive until the next batch or the end of the program.
struct Boards {
    std::mutex mutex;
    std::vector<std::unique_ptr<simchip::SimulatedChip>> chips;
    std::uint64_t batches = 0;
};

Boards& boards() {
    static Boards plugged;
    return plugged;
}

}  // namespace

std::vector<std::string> plug_in_fresh_boards() {
    Boards& plugged = boards();
    const std::lock_guard lock(plugged.mutex);
    plugged.chips.clear();
    const std::string list = setting("DEMO_BOARDS", DEFAULT_BOARDS);
    std::istringstream kinds(list == "none" ? "" : list);
    const bool at_real_pace = paced();
    std::vector<std::string> devices;
    for (std::string kind; std::getline(kinds, kind, ',');) {
        if (kind.empty()) continue;
        const std::uint64_t mac = FIRST_MAC + plugged.batches * MACS_PER_BATCH + plugged.chips.size() + 1;
        plugged.chips.push_back(std::make_unique<simchip::SimulatedChip>(board_config(kind, at_real_pace, mac)));
        devices.push_back(plugged.chips.back()->device());
    }
    ++plugged.batches;
    return devices;
}

simchip::SimulatedChip* board_on(const std::string& device) {
    Boards& plugged = boards();
    const std::lock_guard lock(plugged.mutex);
    for (const auto& chip : plugged.chips) {
        if (chip->device() == device) return chip.get();
    }
    return nullptr;
}
