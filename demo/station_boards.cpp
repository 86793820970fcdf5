/*
 * Keeps the station demo's simulated boards in two separate stores. Without times,
 * plug_in_fresh_boards() replaces the whole batch at each call and board_on() searches the current
 * one. With times, schedule() parses the list once, start_schedule_clock() sets time zero, and
 * boards_plugged_now() compares the clock with the entries to pull boards out and plug others in.
 * No entry changes state between two such calls: schedule_over() just reads the flags they leave.
 * Both ways configure their chips through board_config().
 */
#include "station_boards.hpp"

#include "simulator/plugged_boards.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

constexpr const char* DEFAULT_BOARDS = "esp32,esp32,esp32";
constexpr double FLAKY_RATE = 0.03;
constexpr long VANISH_AFTER_BLOCKS = 60;
// 24:0a:c4:00:00:00, then one more for each board of each batch.
constexpr std::uint64_t FIRST_MAC = 0x240AC4000000;
constexpr std::uint64_t MACS_PER_BATCH = 0x100;
// The line of the demo: two boards side by side, a flaky one, a board pulled
// out while it is written then plugged back, a silent port, and the first
// board plugged back after its success.
constexpr const char* READY_MADE_LINE =
    "esp32#1@0-14,esp32#2@3-17,flaky#3@5-22,esp32#4@7-10,silent#5@9-24,esp32#4@13-30,esp32#1@19-27";
constexpr const char* READY_MADE_NAME = "ligne";

// The fallback serves an unset variable only: one set to an empty text comes back empty, so an
// empty DEMO_BOARDS means no board while an unset one means three.
std::string setting(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : otherwise;
}

std::string boards_setting() {
    const std::string list = setting("DEMO_BOARDS", DEFAULT_BOARDS);
    return list == READY_MADE_NAME ? READY_MADE_LINE : list;
}

simchip::Config board_config(const std::string& kind, bool paced, std::uint64_t mac) {
    simchip::Config config;
    // A development board: its USB adapter resets the chip through DTR and RTS.
    config.board.auto_reset = true;
    config.timing.paced = paced;
    config.mac = mac;
    // The simulator's own board names are tried first; a kind it does not take goes on to the
    // fault kinds below, and an unknown one is reported and gets none of these faults.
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
    // Held by pointer, so that a chip keeps its address while the vector grows and board_on() can
    // hand that address out.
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
    // Destroys the former batch: a pointer that board_on() gave for it dangles from here on, so
    // its users must be done before the next listing.
    plugged.chips.clear();
    const std::string list = boards_setting();
    std::istringstream kinds(list == "none" ? "" : list);
    const bool at_real_pace = paced();
    std::vector<std::string> devices;
    for (std::string kind; std::getline(kinds, kind, ',');) {
        if (kind.empty()) continue;
        // For the third board of the second batch, batches is 1 and two chips are already there:
        // 0x100 + 2 + 1 gives 24:0a:c4:00:01:03. Empty entries take no number.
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

namespace {

// One plugging of the schedule.
struct Plugging {
    std::string kind;
    std::string board;  // "#N": the same board as the other pluggings of N
    double plug_at = 0;
    // Empty when the entry has no '-': the board then stays plugged, and schedule_over() never
    // becomes true.
    std::optional<double> unplug_at;
    std::string device;  // while plugged
    bool plugged = false;
    // Set at the unplugging and never taken back; without it, an entry past its plug_at would be
    // plugged again at the next look.
    bool over = false;
};

struct Schedule {
    std::mutex mutex;
    std::vector<Plugging> pluggings;
    std::optional<std::chrono::steady_clock::time_point> started;
    simchip::PluggedBoards plugged;
    std::map<std::string, std::vector<std::uint8_t>> flashes;  // of each board once unplugged
};

// "esp32#4@13-30" is cut at '@' into "esp32#4" and "13-30", then at '#' into kind "esp32" and
// board "#4". atof stops at the '-', so plug_at is 13, and unplug_at is read from just after it,
// 30. Entries without '@' are dropped.
std::vector<Plugging> read_schedule(const std::string& list) {
    std::vector<Plugging> pluggings;
    std::istringstream entries(list);
    for (std::string entry; std::getline(entries, entry, ',');) {
        const auto at = entry.find('@');
        if (at == std::string::npos) continue;
        Plugging plugging;
        std::string name = entry.substr(0, at);
        const std::string times = entry.substr(at + 1);
        if (const auto hash = name.find('#'); hash != std::string::npos) {
            plugging.board = name.substr(hash);
            name.erase(hash);
        } else {
            // An unnumbered entry is a board of its own: its index makes a key that no other entry
            // shares, so it never inherits a flash.
            plugging.board = "@" + std::to_string(pluggings.size());
        }
        plugging.kind = name;
        plugging.plug_at = std::atof(times.c_str());
        if (const auto dash = times.find('-'); dash != std::string::npos) plugging.unplug_at = std::atof(times.c_str() + dash + 1);
        pluggings.push_back(plugging);
    }
    return pluggings;
}

Schedule& schedule() {
    static Schedule the_schedule;
    static std::once_flag read;
    std::call_once(read, [] { the_schedule.pluggings = read_schedule(boards_setting()); });
    return the_schedule;
}

// The MAC address of board "#N" (24:0a:c4:00:0N:00), or of the Nth plugging (24:0a:c4:00:0N:00 too).
std::uint64_t mac_of(const std::string& board) {
    return FIRST_MAC + 0x100 * static_cast<std::uint64_t>(std::atoi(board.c_str() + 1));
}

}  // namespace

bool boards_on_schedule() { return boards_setting().find('@') != std::string::npos; }

void start_schedule_clock() {
    Schedule& plan = schedule();
    const std::lock_guard lock(plan.mutex);
    // PortEvents::wait() comes here at each look; restarting the clock every time would keep later
    // boards from ever falling due.
    if (!plan.started) plan.started = std::chrono::steady_clock::now();
}

std::vector<std::string> boards_plugged_now() {
    Schedule& plan = schedule();
    const std::lock_guard lock(plan.mutex);
    const double now = plan.started ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *plan.started).count() : 0;
    const bool at_real_pace = paced();
    // Boards are pulled out before others go in: with "esp32#1@0-10,esp32#1@10-20", a look at 10 s
    // must store the flash of the first plugging before the second one searches for it below.
    for (Plugging& plugging : plan.pluggings) {
        if (plugging.plugged && plugging.unplug_at && now >= *plugging.unplug_at) {
            plan.flashes[plugging.board] = plan.plugged.unplug(plugging.device);
            plugging.plugged = false;
            plugging.over = true;
        }
    }
    for (Plugging& plugging : plan.pluggings) {
        // Tests plug_at alone: an entry whose two times both went by since the last look is still
        // plugged now, and pulled out at the next call.
        if (plugging.plugged || plugging.over || now < plugging.plug_at) continue;
        simchip::Config config = board_config(plugging.kind, at_real_pace, mac_of(plugging.board));
        if (const auto kept = plan.flashes.find(plugging.board); kept != plan.flashes.end()) config.initial_flash = kept->second;
        plugging.device = plan.plugged.plug(std::move(config));
        plugging.plugged = true;
    }
    std::vector<std::string> devices;
    for (const simchip::ListedPort& port : plan.plugged.listing()) devices.push_back(port.device);
    return devices;
}

bool schedule_over() {
    Schedule& plan = schedule();
    const std::lock_guard lock(plan.mutex);
    // The flags change in boards_plugged_now() only, so the last unplugging counts once a listing
    // has carried it out.
    return std::all_of(plan.pluggings.begin(), plan.pluggings.end(), [](const Plugging& plugging) { return plugging.over; });
}

std::unique_ptr<esprom::SerialLine> open_scheduled_line(const std::string& port, unsigned baud) {
    return schedule().plugged.open(port, baud);
}
