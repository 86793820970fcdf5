// continuous-benchmark: the continuous line of flash-station (its own code,
// in this process) on simulated boards plugged in and pulled out, paced like
// real ones at 460800 bauds:
//   1. from a port's appearance to the chip's first SYNC (goal: under 1 s);
//   2. one board alone, then eight plugged within 5 s: each board's time from
//      its plugging to its verification against the board alone (goal: at
//      most 1.2 times as long);
//   3. plug and unplug cycles, four ports at once, boards not paced (1 000 by
//      default: an hour of a workshop of eight ports, shortened to minutes): the process's resident memory, open
//      descriptors and threads after a first stretch and at the end (goal:
//      flat, none leaked).
//
//   continuous-benchmark [--size KIB] [--cycles N]
#include "continuous_line.hpp"
#include "dialogue.hpp"
#include "journal.hpp"

#include "flasher/files/images.hpp"
#include "flasher/run/request.hpp"
#include "simulator/plugged_boards.hpp"
#include "support/image_builder.hpp"
#include "support/station_world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t KIB = 1024;
constexpr double SYNC_GOAL_SECONDS = 1.0;
constexpr double PARALLEL_GOAL = 1.2;
constexpr int BOARDS_AT_ONCE = 8;
constexpr auto PLUGGED_WITHIN = 5s;
constexpr int CYCLE_PORTS = 4;
constexpr std::uint64_t FIRST_MAC = 0x240AC4100000;

FILE* out = stdout;  // the results; the station's own lines go to /dev/null

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

simchip::Config board(std::uint64_t mac, bool paced) {
    simchip::Config config;
    config.mac = mac;
    config.timing.paced = paced;
    return config;
}

simchip::PluggedBoards& boards() { return stationworld::boards(); }

// A line running on a thread of its own, on the boards of `first` (plugged
// before it starts: their kind is the one confirmed), until it is ended.
class RunningLine {
public:
    RunningLine(const fs::path& folder, const std::vector<std::string>& first) : journal_((folder / "journal.csv").string()) {
        stationworld::reopen_signs();
        plan_ = BatchPlan{.choice = "1", .images = esprom::prepare_images(esprom::parse_request(flash_request("1", "port")).images)};
        for (const simchip::ListedPort& port : boards().listing()) {
            if (std::find(first.begin(), first.end(), port.device) != first.end()) confirmed_.push_back({port.device, port.description});
        }
        thread_ = std::thread([this] { report_ = run_line(plan_, confirmed_, journal_, events_); });
    }
    LineReport end() {
        stationworld::close_signs();
        thread_.join();
        return report_;
    }

private:
    Journal journal_;
    BatchPlan plan_;
    std::vector<PortInfo> confirmed_;
    PortEvents events_;
    LineReport report_;
    std::thread thread_;
};

// Waits until the session on `port` has ended; its time from `plugged`, negative when it failed.
double verified_after(const std::string& port, Clock::time_point plugged) {
    for (;;) {
        if (const auto end = stationworld::session_end(port)) return end->succeeded ? seconds(end->at - plugged) : -1;
        std::this_thread::sleep_for(2ms);
    }
}

// 1. From the plugging (the port can be opened at once) to the chip's first SYNC.
int measure_sync(const fs::path& folder) {
    const std::string seed = boards().plug(board(FIRST_MAC, true));
    RunningLine line(folder, {seed});
    verified_after(seed, Clock::now());
    boards().unplug(seed);
    stationworld::wait_until_seen();
    std::vector<double> delays;
    for (int trial = 0; trial < 3; ++trial) {
        const Clock::time_point plugged = Clock::now();
        const std::string port = boards().plug(board(FIRST_MAC + 1 + static_cast<std::uint64_t>(trial), true));
        for (;;) {
            const auto chip = boards().chip(port);
            if (chip && chip->stats().syncs_answered > 0) break;
            std::this_thread::sleep_for(1ms);
        }
        delays.push_back(seconds(Clock::now() - plugged));
        // Pulled out at once: its session ends on the vanished port.
        boards().unplug(port);
        verified_after(port, plugged);
        stationworld::wait_until_seen();
    }
    line.end();
    std::sort(delays.begin(), delays.end());
    std::fprintf(out, "port plugged in -> first SYNC answered: median %.3f s, worst %.3f s (goal < %.1f s)%s\n",
                 delays[delays.size() / 2], delays.back(), SYNC_GOAL_SECONDS, delays.back() < SYNC_GOAL_SECONDS ? "" : "  over the goal");
    return delays.back() < SYNC_GOAL_SECONDS ? 0 : 1;
}

// 2. One board alone, then eight plugged within 5 s.
int measure_parallel(const fs::path& folder) {
    stationworld::forget_session_ends();
    const Clock::time_point alone_plugged = Clock::now();
    const std::string alone_port = boards().plug(board(FIRST_MAC + 0x100, true));
    RunningLine line(folder, {alone_port});
    const double alone = verified_after(alone_port, alone_plugged);
    boards().unplug(alone_port);
    stationworld::wait_until_seen();
    stationworld::forget_session_ends();

    std::vector<std::pair<std::string, Clock::time_point>> plugged;
    const Clock::time_point first = Clock::now();
    for (int index = 0; index < BOARDS_AT_ONCE; ++index) {
        std::this_thread::sleep_until(first + PLUGGED_WITHIN * index / (BOARDS_AT_ONCE - 1));
        const Clock::time_point at = Clock::now();
        plugged.emplace_back(boards().plug(board(FIRST_MAC + 0x101 + static_cast<std::uint64_t>(index), true)), at);
    }
    double worst = 0;
    bool all_verified = true;
    Clock::time_point last_end = first;
    for (const auto& [port, at] : plugged) {
        const double took = verified_after(port, at);
        all_verified = all_verified && took > 0;
        worst = std::max(worst, took);
        last_end = std::max(last_end, stationworld::session_end(port)->at);
    }
    for (const auto& [port, at] : plugged) boards().unplug(port);
    line.end();
    const double ratio = worst / alone;
    std::fprintf(out, "one board alone, plugged -> verified: %.2f s\n", alone);
    std::fprintf(out, "%d boards plugged within %.0f s: each plugged -> verified in %.2f s at worst = %.3f x one board "
                      "(goal <= %.1f); first plugged -> last verified %.2f s%s%s\n",
                 BOARDS_AT_ONCE, seconds(PLUGGED_WITHIN), worst, ratio, PARALLEL_GOAL, seconds(last_end - first),
                 all_verified ? "" : "  FAILED", ratio <= PARALLEL_GOAL ? "" : "  over the goal");
    return all_verified && ratio <= PARALLEL_GOAL ? 0 : 1;
}

struct Usage {
    long rss_kib = 0;
    long threads = 0;
    long descriptors = 0;
};

Usage usage_now() {
    Usage usage;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) usage.rss_kib = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) usage.threads = std::stol(line.substr(8));
    }
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++usage.descriptors;
    return usage;
}

// 3. Plug and unplug cycles on four ports at once, boards not paced. The
// process is measured before the line, while it runs (right after a board is
// plugged, after a first stretch and at the last cycle) and once it has ended.
int measure_cycles(const fs::path& folder, int cycles) {
    stationworld::forget_session_ends();
    const Usage before = usage_now();
    std::vector<std::string> ports;
    for (int port = 0; port < CYCLE_PORTS; ++port) ports.push_back(boards().plug(board(FIRST_MAC + 0x200 + static_cast<std::uint64_t>(port), false)));
    std::vector<Clock::time_point> since(CYCLE_PORTS, Clock::now());
    std::optional<RunningLine> line(std::in_place, folder, ports);
    const int warm_up = std::min(cycles / 10, 40);
    Usage after_warm_up;
    Usage at_last;
    int done = 0;
    int failed = 0;
    std::uint64_t mac = FIRST_MAC + 0x300;
    const Clock::time_point started = Clock::now();
    while (done < cycles) {
        for (std::size_t slot = 0; slot < ports.size() && done < cycles; ++slot) {
            const auto end = stationworld::session_end(ports[slot]);
            if (!end || end->at < since[slot]) continue;
            if (!end->succeeded) ++failed;
            boards().unplug(ports[slot]);
            stationworld::wait_until_seen();
            since[slot] = Clock::now();
            ports[slot] = boards().plug(board(mac++, false));
            ++done;
            if (done == warm_up) after_warm_up = usage_now();
            if (done == cycles) at_last = usage_now();
        }
        std::this_thread::sleep_for(2ms);
    }
    for (std::size_t slot = 0; slot < ports.size(); ++slot) {
        for (;;) {
            const auto end = stationworld::session_end(ports[slot]);
            if (end && end->at >= since[slot]) break;
            std::this_thread::sleep_for(2ms);
        }
    }
    for (const std::string& port : ports) boards().unplug(port);
    stationworld::wait_until_seen();
    const LineReport report = line->end();
    line.reset();  // its plan's open images closed with it
    const Usage after = usage_now();
    const double took = seconds(Clock::now() - started);
    std::fprintf(out, "%d plug and unplug cycles on %d ports in %.0f s (%.0f boards per hour), %d failed; the line counted %zu "
                      "verified, %zu failed\n",
                 cycles, CYCLE_PORTS, took, cycles * 3600 / took, failed, report.counts.succeeded, report.counts.failed);
    std::fprintf(out, "  before the line:            %6ld KiB resident, %3ld threads, %3ld descriptors\n", before.rss_kib,
                 before.threads, before.descriptors);
    std::fprintf(out, "  running, after %4d cycles: %6ld KiB resident, %3ld threads, %3ld descriptors\n", warm_up,
                 after_warm_up.rss_kib, after_warm_up.threads, after_warm_up.descriptors);
    std::fprintf(out, "  running, after %4d cycles: %6ld KiB resident, %3ld threads, %3ld descriptors\n", cycles, at_last.rss_kib,
                 at_last.threads, at_last.descriptors);
    std::fprintf(out, "  line ended, boards out:     %6ld KiB resident, %3ld threads, %3ld descriptors\n", after.rss_kib,
                 after.threads, after.descriptors);
    const bool leaked = after.threads != before.threads || after.descriptors != before.descriptors;
    if (leaked) {
        std::fprintf(out, "  LEAKED threads or descriptors; open now:\n");
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            std::fprintf(out, "    %s -> %s\n", entry.path().filename().c_str(), fs::read_symlink(entry.path(), error).c_str());
        }
    }
    return failed == 0 && !leaked ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t firmware_size = 512 * KIB;
    int cycles = 1000;
    for (int arg = 1; arg + 1 < argc; arg += 2) {
        const std::string option = argv[arg];
        if (option == "--size") firmware_size = static_cast<std::uint32_t>(std::stoul(argv[arg + 1])) * KIB;
        else if (option == "--cycles") cycles = std::stoi(argv[arg + 1]);
        else {
            std::fprintf(stderr, "usage: continuous-benchmark [--size KIB] [--cycles N]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: continuous-benchmark [--size KIB] [--cycles N]\n");
        return 2;
    }
    // The station's screen goes to /dev/null; the results to the standard output as it was.
    out = fdopen(::dup(STDOUT_FILENO), "w");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);

    const fs::path folder = fs::temp_directory_path() / ("continuous-benchmark-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // Machine code (this program's), which compresses as a real firmware's does.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::vector<std::uint8_t> code{std::istreambuf_iterator<char>(self), std::istreambuf_iterator<char>()};
    const std::vector<std::uint8_t> firmware = imagebuilder::application_around(code, firmware_size);
    std::ofstream(folder / "firmware.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(firmware.data()), static_cast<std::streamsize>(firmware.size()));
    stationworld::set_program_folder(folder);
    std::fprintf(out, "continuous line, plan 1, %u KiB firmware of machine code\n", firmware_size / KIB);
    std::fflush(out);
    int failures = 0;
    failures += measure_sync(folder);
    std::fflush(out);
    failures += measure_parallel(folder);
    std::fflush(out);
    failures += measure_cycles(folder, cycles);
    std::fflush(out);
    fs::remove_all(folder);
    return failures == 0 ? 0 : 1;
}
