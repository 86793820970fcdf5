// station-benchmark: flash-station against simulated boards paced like real
// ones. Four boards at once against one alone, with the same firmware (the
// goal: at most 1.2 times as long); the station's CPU time against its wall
// time for the four-board batch; then its peak memory on four boards for a
// 1 MiB and a 12 MiB firmware (not paced: only the memory counts there).
//
//   station-benchmark               1 MiB firmware, plan 1
//   station-benchmark --size KIB    another firmware size for the timed part
#include "launcher.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint32_t KIB = 1024;
constexpr std::uint32_t MIB = 1024 * KIB;
constexpr std::uint32_t FIRMWARE_OFFSET = 0x10000;
constexpr double GOAL = 1.2;
constexpr int BOARDS = 4;
constexpr std::uint64_t FIRST_MAC = 0x240AC4000001;
// The answers: plan 1, then 0 at the next-batch prompt.
constexpr const char* ANSWERS = "1\n0\n";

using bench::Cost;
using bench::Launcher;

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `size` bytes of machine code, which compress as a real firmware's do
// (the writes are compressed): our own executables, one after the other.
std::vector<std::uint8_t> machine_code(std::size_t size) {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<std::uint8_t> code;
    while (code.size() < size) {
        for (const char* name : {"flash-station", "station-benchmark"}) {
            std::ifstream file(bin / name, std::ios::binary);
            code.insert(code.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    code.resize(size);
    return code;
}

// flash-station in a folder of its own, with the firmware beside it.
struct StationFolder {
    fs::path folder;
    std::vector<std::uint8_t> firmware;

    StationFolder(const fs::path& where, std::uint32_t firmware_size) : folder(where) {
        fs::create_directories(folder);
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "flash-station", folder / "flash-station",
                      fs::copy_options::overwrite_existing);
        firmware = imagebuilder::application_around(machine_code(firmware_size), firmware_size);
        write_bytes(folder / "firmware.bin", firmware);
        std::ofstream(folder / "answers.txt") << ANSWERS;
    }
};

// One batch of `boards` boards, each checked for the firmware afterwards.
Cost flash_batch(Launcher& launcher, const StationFolder& station, int boards, bool paced, std::uint32_t flash_size) {
    std::vector<std::unique_ptr<simchip::SimulatedChip>> chips;
    std::vector<std::string> args = {(station.folder / "flash-station").string()};
    for (int board = 0; board < boards; ++board) {
        simchip::Config config;
        config.timing.paced = paced;
        config.flash_size = flash_size;
        config.mac = FIRST_MAC + static_cast<std::uint64_t>(board);
        chips.push_back(std::make_unique<simchip::SimulatedChip>(config));
        args.push_back(chips.back()->device());
    }
    Cost cost = launcher.run(args, station.folder / "answers.txt");
    for (const auto& chip : chips) {
        const std::vector<std::uint8_t> flash = chip->flash();
        if (!std::equal(station.firmware.begin(), station.firmware.end(), flash.begin() + FIRMWARE_OFFSET)) cost.status = -1;
    }
    return cost;
}

const char* failed(const Cost& cost) { return cost.status == 0 ? "" : "  FAILED"; }

int run(Launcher& launcher, const fs::path& dir, std::uint32_t firmware_size) {
    int failures = 0;
    const StationFolder timed(dir / "timed", firmware_size);
    std::printf("flash-station, plan 1, %u KiB firmware, boards paced like real ones (460800 bauds)\n", firmware_size / KIB);
    std::printf("%-8s %10s %14s %15s %14s\n", "boards", "elapsed s", "against one", "station CPU s", "CPU / elapsed");
    double alone = 0;
    for (const int boards : {1, BOARDS}) {
        const Cost cost = flash_batch(launcher, timed, boards, true, simchip::FLASH_SIZE);
        if (boards == 1) alone = cost.seconds;
        const double ratio = cost.seconds / alone;
        std::printf("%-8d %10.2f %14.3f %15.2f %13.1f %%%s%s\n", boards, cost.seconds, ratio, cost.cpu_seconds,
                    100 * cost.cpu_seconds / cost.seconds, failed(cost), ratio > GOAL ? "  over the goal" : "");
        std::fflush(stdout);
        if (cost.status != 0 || ratio > GOAL) ++failures;
    }

    std::vector<long> peaks;
    for (const std::uint32_t size : {MIB, 12 * MIB}) {
        const StationFolder station(dir / ("memory-" + std::to_string(size)), size);
        const Cost cost = flash_batch(launcher, station, BOARDS, false, 16 * MIB);
        if (cost.status != 0) ++failures;
        peaks.push_back(cost.peak_kib);
        std::printf("peak resident memory of flash-station, %d boards, %2u MiB firmware: %ld KiB%s\n", BOARDS, size / MIB,
                    cost.peak_kib, failed(cost));
    }
    std::printf("difference: %ld KiB\n", peaks[1] - peaks[0]);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // First thing, while this process is small.
    Launcher launcher;
    std::uint32_t firmware_size = MIB;
    if (argc == 3 && std::string(argv[1]) == "--size") {
        firmware_size = static_cast<std::uint32_t>(std::stoul(argv[2])) * KIB;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: station-benchmark [--size KIB]\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("station-benchmark-" + std::to_string(::getpid()));
    int status = 1;
    try {
        status = run(launcher, dir, firmware_size);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "station-benchmark: %s\n", error.what());
    }
    fs::remove_all(dir);
    return status;
}
