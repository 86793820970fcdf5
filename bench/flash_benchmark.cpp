// flash-benchmark: the real flasher against the simulated chip on a line paced
// like a real one, for the four scenarios a user meets; each time is set
// against the model's lower bound for the same work. Then the cost of reading,
// hashing and checking a 12 MiB application before writing, against the
// model's time to flash it.
//
//   flash-benchmark            the four scenarios and the cost of the checks
//   flash-benchmark --checks   the cost of the checks alone
//   flash-benchmark --latency  1 MiB through an adapter that holds replies 16 ms, then 1 ms
//   flash-benchmark --blocks   1 MiB in 1 KiB against 4 KiB and 6 KiB blocks, adapters of 2 and 16 ms, raw and
//                              compressed; 300 KiB on a line that loses and damages replies against a clean one
//                              (`--blocks sizes` or `--blocks lossy [TRACE-DIR]`: one part; the lossy part's
//                              sessions traced into TRACE-DIR)
//   flash-benchmark --outside  what watching the flash after the images costs a full installation
//   flash-benchmark --memory   peak memory of esp32-rom-flash for a 1 MiB and a 12 MiB image
//   flash-benchmark --compression  compressed writes against raw ones (compression_benchmark.cpp)
#include "compression_benchmark.hpp"
#include "launcher.hpp"
#include "simulator/simulated_chip.hpp"
#include "simulator/timing_model.hpp"
#include "flasher/flasher.hpp"
#include "flasher/files/image_scan.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/md5.hpp"
#include "flasher/line/serial_line.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/protocol/rom_loader.hpp"
#include "flasher/protocol/session.hpp"
#include "flasher/protocol/slip.hpp"
#include "support/image_builder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace model = simchip::model;
using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint32_t BAUD = 460800;
// The flasher's block: the bound counts its round trips.
const std::uint32_t BLOCK = esprom::WriteSettings{}.block_size;
constexpr std::uint32_t STATUS_REPLY_BYTES = 14;  // C0, 8-byte header, 4 status bytes, C0
constexpr std::uint32_t MD5_REPLY_BYTES = 14 + 32;
constexpr int SYNC_REPLIES = 8;
constexpr std::uint32_t KIB = 1024;
constexpr std::uint32_t MIB = 1024 * 1024;

struct Image {
    std::uint32_t offset;
    Bytes bytes;
    fs::path path;
};

std::size_t wire_bytes(std::uint8_t op, const Bytes& data) {
    return esprom::slip_encode(esprom::command_packet(op, data)).size();
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes data;
    esprom::append_words(data, values);
    return data;
}

// One command's share of the bound: request on the wire, chip work,
// turnaround, reply on the wire.
model::Duration exchange(std::size_t request_bytes, model::Duration work, std::size_t reply_bytes, std::uint32_t baud) {
    return model::wire_time(request_bytes, baud) + work + model::TYPICAL_ADAPTER_DELAY + model::wire_time(reply_bytes, baud);
}

// What the protocol needs to reset into the loader, sync, check the chip and
// switch speed.
model::Duration connect_bound() {
    Bytes sync_payload = {0x07, 0x07, 0x12, 0x20};
    sync_payload.resize(36, 0x55);
    model::Duration total = model::wire_time(wire_bytes(0x08, sync_payload), model::BOOT_BAUD) + model::TYPICAL_ADAPTER_DELAY +
                            model::wire_time(SYNC_REPLIES * STATUS_REPLY_BYTES, model::BOOT_BAUD);
    total += exchange(wire_bytes(0x0A, words({0x40001000})), {}, STATUS_REPLY_BYTES, model::BOOT_BAUD);
    total += exchange(wire_bytes(0x0F, words({BAUD, 0})), {}, STATUS_REPLY_BYTES, model::BOOT_BAUD);
    return total;
}

// What the protocol needs to connect, switch speed and write `images` whole
// (or, with `writes` false, only to check them), verifying each once.
model::Duration lower_bound(const std::vector<Image>& images, bool writes) {
    model::Duration total = connect_bound();
    total += exchange(wire_bytes(0x0D, words({0, 0})), {}, STATUS_REPLY_BYTES, BAUD);
    total += exchange(wire_bytes(0x0B, words({0, 0x400000, 0x10000, 0x1000, 0x100, 0xFFFF})), {}, STATUS_REPLY_BYTES, BAUD);
    for (const Image& image : images) {
        const auto size = static_cast<std::uint32_t>(image.bytes.size());
        if (writes) {
            const std::uint32_t blocks = (size + BLOCK - 1) / BLOCK;
            total += exchange(wire_bytes(0x02, words({size, blocks, BLOCK, image.offset})),
                              model::erase_time(image.offset, size), STATUS_REPLY_BYTES, BAUD);
            for (std::uint32_t block = 0; block < blocks; ++block) {
                Bytes data = words({BLOCK, block, 0, 0});
                const std::size_t from = std::size_t(block) * BLOCK;
                const std::size_t to = std::min<std::size_t>(from + BLOCK, size);
                data.insert(data.end(), image.bytes.begin() + from, image.bytes.begin() + to);
                data.resize(16 + BLOCK, 0xFF);
                total += exchange(wire_bytes(0x03, data), model::program_time(BLOCK), STATUS_REPLY_BYTES, BAUD);
            }
        }
        total += exchange(wire_bytes(0x13, words({image.offset, size, 0, 0})), model::md5_time(size), MD5_REPLY_BYTES, BAUD);
    }
    return total;
}

// The flash of a board that holds `images` over an erased chip.
Bytes board_holding(const std::vector<Image>& images) {
    Bytes flash(simchip::FLASH_SIZE, 0xFF);
    for (const Image& image : images) std::copy(image.bytes.begin(), image.bytes.end(), flash.begin() + image.offset);
    return flash;
}

// Notes when each progress line is complete, to time the connection.
class TimedLines : public std::streambuf {
public:
    explicit TimedLines(std::chrono::steady_clock::time_point start) : start_(start) {}
    std::string text() const {
        std::string all;
        for (const auto& [line, seconds] : lines_) all += line + '\n';
        return all;
    }

    double seconds_until(const std::string& prefix) const {
        for (const auto& [line, seconds] : lines_) {
            if (line.starts_with(prefix)) return seconds;
        }
        return -1;
    }

protected:
    int overflow(int c) override {
        if (c == '\n') {
            lines_.emplace_back(current_, Seconds(std::chrono::steady_clock::now() - start_).count());
            current_.clear();
        } else if (c != EOF) {
            current_ += static_cast<char>(c);
        }
        return c;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::string current_;
    std::vector<std::pair<std::string, double>> lines_;
};

struct Result {
    double seconds;
    bool succeeded;
    std::string message;
    double connect_seconds;
    // Reading the board: the chip (its id, eFuses and revision, at the
    // loader's speed) and the flash's id through SPI1 (at the writing speed).
    double chip_read_seconds;
    double flash_read_seconds;
};

Result flash_paced(const std::vector<Image>& images, Bytes initial_flash,
                   std::optional<std::chrono::milliseconds> adapter_latency = std::nullopt, std::string* said = nullptr) {
    simchip::Config config;
    config.timing.paced = true;
    config.board.adapter_latency = adapter_latency;
    config.initial_flash = std::move(initial_flash);
    simchip::SimulatedChip chip(config);
    std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--baud", std::to_string(BAUD),
                                     "--no-stub", "write-flash"};
    for (const Image& image : images) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%X", image.offset);
        args.push_back(offset);
        args.push_back(image.path.string());
    }
    const auto start = std::chrono::steady_clock::now();
    TimedLines lines(start);
    std::ostream progress(&lines);
    Result result{0, true, "", 0, 0, 0};
    try {
        esprom::flash(args, progress);
    } catch (const std::exception& error) {
        result.succeeded = false;
        result.message = error.what();
    }
    result.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    result.connect_seconds = lines.seconds_until("Vitesse :");
    result.chip_read_seconds = lines.seconds_until("Puce détectée :") - lines.seconds_until("Connexion à la carte");
    result.flash_read_seconds = lines.seconds_until("Mémoire flash :") - lines.seconds_until("Vitesse :");
    if (said != nullptr) *said = lines.text();
    if (result.succeeded && chip.flash() != [&] {
            Bytes expected = config.initial_flash.empty() ? Bytes(simchip::FLASH_SIZE, 0xFF) : config.initial_flash;
            for (const Image& image : images) {
                std::copy(image.bytes.begin(), image.bytes.end(), expected.begin() + image.offset);
            }
            return expected;
        }()) {
        result.succeeded = false;
        result.message = "the flash does not hold the images";
    }
    return result;
}

void write_images(std::vector<Image>& images, const fs::path& dir) {
    for (std::size_t i = 0; i < images.size(); ++i) {
        images[i].path = dir / ("image" + std::to_string(i) + ".bin");
        std::ofstream out(images[i].path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(images[i].bytes.data()), static_cast<std::streamsize>(images[i].bytes.size()));
    }
}

int run_scenarios(const fs::path& dir) {
    // Random payloads in real-form files, as the flasher checks them.
    std::vector<Image> plan1 = {{0x10000, imagebuilder::application_of_size(MIB, 3), {}}};
    std::vector<Image> plan2 = {{0x1000, imagebuilder::bootloader_of_size(24 * KIB, 1), {}},
                                {0x8000, imagebuilder::partition_table_of_size(3 * KIB, 2), {}},
                                {0x10000, imagebuilder::application_of_size(MIB, 3), {}}};
    write_images(plan1, dir / "plan1");
    write_images(plan2, dir / "plan2");

    // The board holds plan 2 but for one 64 KiB stretch of the firmware.
    Bytes one_stretch_off = board_holding(plan2);
    constexpr std::uint32_t CHANGED_STRETCH = 0x10000 + 7 * 0x10000;
    for (std::uint32_t i = 0; i < 0x10000; i += 97) one_stretch_off[CHANGED_STRETCH + i] ^= 0xFF;
    const std::vector<Image> changed_stretch = {{CHANGED_STRETCH, Bytes(plan2[2].bytes.begin() + 7 * 0x10000,
                                                                       plan2[2].bytes.begin() + 8 * 0x10000), {}}};

    struct Scenario {
        const char* name;
        const std::vector<Image>& images;
        Bytes initial;
        model::Duration bound;
    };
    const std::vector<Scenario> scenarios = {
        {"plan 1, 1 MiB firmware, erased board", plan1, {}, lower_bound(plan1, true)},
        {"plan 2, 24 KiB + 3 KiB + 1 MiB, erased board", plan2, {}, lower_bound(plan2, true)},
        {"plan 2 again, board already holds it", plan2, board_holding(plan2), lower_bound(plan2, false)},
        // Checking all three regions, writing one stretch, verifying all three.
        {"plan 2, one 64 KiB stretch of the firmware changed", plan2, one_stretch_off,
         lower_bound(plan2, false) + lower_bound(changed_stretch, true) - lower_bound({}, true)},
    };

    std::printf("%-52s %10s %12s %7s %11s\n", "scenario", "elapsed s", "lower bound", "ratio", "of first");
    int failures = 0;
    double first_flash = 0;
    double connect_seconds = 0;
    double chip_read = 0;
    double flash_read = 0;
    for (const Scenario& scenario : scenarios) {
        const Result result = flash_paced(scenario.images, scenario.initial);
        const double bound = Seconds(scenario.bound).count();
        if (&scenario == &scenarios[1]) first_flash = result.seconds;
        connect_seconds = std::max(connect_seconds, result.connect_seconds);
        chip_read = std::max(chip_read, result.chip_read_seconds);
        flash_read = std::max(flash_read, result.flash_read_seconds);
        char share[16] = "";
        if (first_flash > 0 && &scenario != &scenarios[1]) std::snprintf(share, sizeof share, "%.1f %%", 100 * result.seconds / first_flash);
        std::printf("%-52s %10.2f %12.2f %7.3f %11s%s\n", scenario.name, result.seconds, bound, result.seconds / bound,
                    share, result.succeeded ? "" : "  FAILED");
        if (!result.succeeded) {
            std::printf("  %s\n", result.message.c_str());
            ++failures;
        }
        std::fflush(stdout);
    }
    std::printf("connection (reset, sync, chip check, speed switch): at most %.3f s, model %.3f s\n", connect_seconds,
                Seconds(connect_bound()).count());
    std::printf("board read: chip (id, eFuses, revision at 115200) at most %.3f s, flash id through SPI1 (with SPI_ATTACH, "
                "at %u) at most %.3f s: %.3f s in all (goal under 0.2 s)\n",
                chip_read, BAUD, flash_read, chip_read + flash_read);
    return failures == 0 ? 0 : 1;
}

// What a USB adapter that holds each reply back costs (an FTDI latency timer:
// 16 ms by default, 1 ms at low latency), 1 MiB written on each.
int latency_cost(const fs::path& dir) {
    std::vector<Image> plan1 = {{0x10000, imagebuilder::application_of_size(MIB, 3), {}}};
    write_images(plan1, dir);
    int failures = 0;
    double seconds[2] = {0, 0};
    const std::chrono::milliseconds latencies[2] = {std::chrono::milliseconds{16}, std::chrono::milliseconds{1}};
    for (int i = 0; i < 2; ++i) {
        std::string said;
        const Result result = flash_paced(plan1, {}, latencies[i], &said);
        seconds[i] = result.seconds;
        const bool hinted = said.find("Les réponses de la carte arrivent avec") != std::string::npos;
        std::printf("adapter holding replies %2lld ms: 1 MiB written in %6.2f s, latency hint %s%s\n",
                    static_cast<long long>(latencies[i].count()), result.seconds, hinted ? "shown" : "not shown",
                    result.succeeded ? "" : "  FAILED");
        if (!result.succeeded) ++failures;
        std::fflush(stdout);
    }
    std::printf("cost of a 16 ms adapter against a 1 ms one: %.1f s per MiB\n", seconds[0] - seconds[1]);
    return failures == 0 ? 0 : 1;
}

// One write of `images` through the session itself, with `settings`, on a
// paced chip set up by `config`: its time, or a negative one on a failure.
double session_seconds(const std::vector<Image>& images, simchip::Config config, const esprom::WriteSettings& settings,
                       const std::string& trace_path = {}) {
    config.timing.paced = true;
    simchip::SimulatedChip chip(config);
    std::vector<esprom::ImageRequest> requests;
    for (const Image& image : images) requests.push_back({image.offset, image.path.string()});
    const std::vector<esprom::Image> prepared = esprom::prepare_images(requests);
    std::ostringstream said;
    esprom::TextProgress progress(said, false);
    const auto start = std::chrono::steady_clock::now();
    try {
        const auto line = esprom::open_serial_line(chip.device(), esprom::ROM_BAUD);
        std::optional<esprom::Trace> trace;
        if (!trace_path.empty()) trace.emplace(trace_path);
        esprom::run_session(*line, chip.device(), BAUD, prepared, progress, trace ? *trace : esprom::Trace::none(), settings);
    } catch (const std::exception& error) {
        std::printf("  failed: %s\n", error.what());
        return -1;
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    Bytes expected(config.flash_size, 0xFF);
    for (const Image& image : images) std::copy(image.bytes.begin(), image.bytes.end(), expected.begin() + image.offset);
    if (chip.flash() != expected) {
        std::printf("  failed: the flash does not hold the images\n");
        return -1;
    }
    return seconds;
}

// 1 MiB in blocks of 1 KiB against 4 and 6 KiB, raw and compressed, through an
// adapter of 2 ms and one of 16 ms per reply; then 300 KiB on a line that
// loses one reply in 23 and damages one in 29, against the same line clean.
int block_cost(const fs::path& dir, const std::string& part, const std::string& trace_dir) {
    constexpr std::uint32_t SMALL = 0x400;
    constexpr std::uint32_t SECTOR = 0x1000;
    // A firmware's bytes (they compress as code does), in a real-form file.
    std::vector<Image> mib = {{0x10000, imagebuilder::application_around(imagebuilder::code_like(MIB, 5), MIB), {}}};
    std::vector<Image> lossy = {{0x10000, imagebuilder::application_around(imagebuilder::code_like(300 * KIB, 6), 300 * KIB), {}}};
    fs::create_directories(dir / "mib");
    fs::create_directories(dir / "lossy");
    write_images(mib, dir / "mib");
    write_images(lossy, dir / "lossy");
    bool met = true;
    // Each size for raw blocks and compressed pieces alike; the goal is for
    // the size the flasher writes with (marked *).
    constexpr std::uint32_t LARGEST = esprom::MAX_BLOCK_SIZE;
    const esprom::WriteSettings as_shipped;
    if (part != "lossy") {
        std::printf("1 MiB at %u bauds, paced chip       1 KiB blocks  4 KiB blocks   ratio  6 KiB blocks   ratio  goal\n",
                    BAUD);
    }
    for (const int adapter_ms : {2, 16}) {
        if (part == "lossy") break;
        const double goal = adapter_ms == 2 ? 0.95 : 0.75;
        for (const bool compress : {false, true}) {
            simchip::Config config;
            config.board.adapter_latency = std::chrono::milliseconds{adapter_ms};
            const auto seconds_with = [&](std::uint32_t size) {
                return session_seconds(mib, config, {.compress = compress, .block_size = size, .piece_size = size});
            };
            const double small = seconds_with(SMALL);
            const double sector = seconds_with(SECTOR);
            const double largest = seconds_with(LARGEST);
            const auto ratio_to_small = [&](double seconds) { return small > 0 && seconds > 0 ? seconds / small : 0; };
            const std::uint32_t shipped = compress ? as_shipped.piece_size : as_shipped.block_size;
            const double ratio = ratio_to_small(shipped == LARGEST ? largest : sector);
            const bool ok = ratio > 0 && ratio <= goal;
            met = met && ok;
            std::printf("%-10s adapter %2d ms per reply %11.2f s %11.2f s %7.3f%s %10.2f s %7.3f%s  <= %.2f%s\n",
                        compress ? "compressed" : "raw", adapter_ms, small, sector, ratio_to_small(sector),
                        shipped == SECTOR ? "*" : " ", largest, ratio_to_small(largest), shipped == LARGEST ? "*" : " ",
                        goal, ok ? "" : "  MISSED");
            std::fflush(stdout);
        }
    }
    if (part != "lossy") std::printf("(* the size the flasher writes with, which the goal is for)\n");
    if (part != "sizes") std::printf("300 KiB, sizes as shipped, adapter 2 ms  clean line  lossy line   ratio  goal\n");
    for (const bool compress : {false, true}) {
        if (part == "sizes") break;
        simchip::Config clean;
        simchip::Config faulty;
        faulty.faults.lose_reply = 1.0 / 23;
        faulty.faults.corrupt_reply = 1.0 / 29;
        faulty.faults.seed = 7;
        const esprom::WriteSettings settings{.compress = compress};
        const auto traced = [&](const char* name) {
            return trace_dir.empty() ? std::string{} : (fs::path(trace_dir) / (std::string(compress ? "compressed-" : "raw-") + name + ".trace")).string();
        };
        const double clean_seconds = session_seconds(lossy, clean, settings, traced("clean"));
        const double lossy_seconds = session_seconds(lossy, faulty, settings, traced("lossy"));
        const double ratio = clean_seconds > 0 && lossy_seconds > 0 ? lossy_seconds / clean_seconds : 0;
        const bool ok = ratio > 0 && ratio <= 2.0;
        met = met && ok;
        std::printf("%-10s loses 1 reply in 23, damages 1 in 29 %8.2f s %9.2f s %7.3f  <= 2.00%s\n",
                    compress ? "compressed" : "raw", clean_seconds, lossy_seconds, ratio, ok ? "" : "  MISSED");
        std::fflush(stdout);
    }
    return met ? 0 : 1;
}

// What watching the flash after the images costs a full installation on an
// erased board (where it hashes most: every erased piece up to its reach),
// with a 4 MiB and a 16 MiB flash: not watched, watched as far as the
// flasher does, and watched up to the flash's end (one pass over everything
// after the images; a check that hashed it all before and after the writing
// would pay that pass twice).
int outside_cost(const fs::path& dir) {
    std::vector<Image> plan2 = {{0x1000, imagebuilder::bootloader_of_size(24 * KIB, 1), {}},
                                {0x8000, imagebuilder::partition_table_of_size(3 * KIB, 2), {}},
                                {0x10000, imagebuilder::application_around(imagebuilder::code_like(MIB, 3), MIB), {}}};
    fs::create_directories(dir / "outside");
    write_images(plan2, dir / "outside");
    const esprom::WriteSettings as_shipped;
    std::printf("full installation (24 KiB + 3 KiB + 1 MiB), compressed, erased board, adapter 2 ms\n");
    std::printf("%-8s %14s %16s %9s %20s %9s\n", "flash", "not watched", "watched 1 MiB", "cost", "up to the flash end",
                "cost");
    int failures = 0;
    for (const std::uint32_t flash_size : {4 * MIB, 16 * MIB}) {
        simchip::Config config;
        config.flash_size = flash_size;
        esprom::WriteSettings none = as_shipped;
        none.outside_reach = 0;
        esprom::WriteSettings whole = as_shipped;
        whole.outside_reach = flash_size;
        const double base = session_seconds(plan2, config, none);
        const double watched = session_seconds(plan2, config, as_shipped);
        const double everything = session_seconds(plan2, config, whole);
        if (base < 0 || watched < 0 || everything < 0) ++failures;
        std::printf("%2u MiB   %12.2f s %14.2f s %8.1f %% %18.2f s %8.1f %%\n", flash_size / MIB, base, watched,
                    100 * (watched - base) / base, everything, 100 * (everything - base) / base);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

// What the flasher does with a 12 MiB application before the port is opened
// (read it, hash it, check it), set against the model's time to flash it.
int check_cost(const fs::path& dir) {
    constexpr std::uint32_t SIZE = 12 * MIB;
    constexpr std::size_t PIECE = 4096;  // as the flasher reads
    std::vector<Image> images = {{0x10000, imagebuilder::application_of_size(SIZE, 12), {}}};
    write_images(images, dir);
    const std::vector<esprom::ImageRequest> request = {{images[0].offset, images[0].path.string()}};
    esprom::prepare_images(request);  // the file in the page cache, as after a copy

    const auto start = std::chrono::steady_clock::now();
    const std::vector<esprom::Image> prepared = esprom::prepare_images(request);
    const double prepare_seconds = Seconds(std::chrono::steady_clock::now() - start).count();

    const auto scan_start = std::chrono::steady_clock::now();
    esprom::ImageScanner scanner("firmware.bin", SIZE);
    for (std::size_t at = 0; at < SIZE; at += PIECE) scanner.feed(std::span(images[0].bytes).subspan(at, PIECE));
    const bool sound = scanner.finish().image->refusal.empty();
    const double scan_seconds = Seconds(std::chrono::steady_clock::now() - scan_start).count();

    const double flash_seconds = Seconds(lower_bound(images, true)).count();
    std::printf("before writing, 12 MiB application: read, hashed and checked in %.3f s (the checks alone %.3f s), "
                "%.2f %% of the model's %.0f s to flash it%s\n",
                prepare_seconds, scan_seconds, 100 * prepare_seconds / flash_seconds, flash_seconds,
                sound && !prepared.empty() ? "" : "  FAILED: the image was not accepted");
    return sound && prepare_seconds < flash_seconds / 100 ? 0 : 1;
}

// Peak resident memory of esp32-rom-flash writing one image of `size` bytes.
long peak_kib(bench::Launcher& launcher, const fs::path& flasher, const fs::path& dir, std::uint32_t size) {
    const fs::path image = dir / ("memory-" + std::to_string(size) + ".bin");
    {
        const Bytes bytes = imagebuilder::application_of_size(size, size);
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    simchip::Config config;
    config.flash_size = 16 * MIB;
    simchip::SimulatedChip chip(config);
    const bench::Cost cost = launcher.run({flasher.string(), "--chip", "esp32", "--port", chip.device(), "--baud",
                                           "921600", "--no-stub", "write-flash", "0x10000", image.string()});
    return cost.status == 0 ? cost.peak_kib : -1;
}

int run_memory(bench::Launcher& launcher, const fs::path& dir) {
    const fs::path flasher = fs::read_symlink("/proc/self/exe").parent_path() / "esp32-rom-flash";
    const long small = peak_kib(launcher, flasher, dir, MIB);
    const long large = peak_kib(launcher, flasher, dir, 12 * MIB);
    std::printf("esp32-rom-flash peak resident memory: 1 MiB image %ld KiB, 12 MiB image %ld KiB, difference %ld KiB\n",
                small, large, large - small);
    return small > 0 && large > 0 && large - small < 1024 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::optional<bench::Launcher> launcher;
    if (mode == "--memory" || mode == "--compression") launcher.emplace();
    const fs::path dir = fs::temp_directory_path() / ("flash-benchmark-" + std::to_string(::getpid()));
    fs::create_directories(dir / "plan1");
    fs::create_directories(dir / "plan2");
    int status = 2;
    if (mode.empty()) {
        status = run_scenarios(dir);
        fs::create_directories(dir / "checks");
        status = std::max(status, check_cost(dir / "checks"));
    } else if (mode == "--checks") {
        status = check_cost(dir / "plan1");
    } else if (mode == "--latency") {
        status = latency_cost(dir / "plan1");
    } else if (mode == "--blocks") {
        const std::string part = argc > 2 ? argv[2] : "";
        if (part.empty() || part == "sizes" || part == "lossy") {
            status = block_cost(dir, part, part == "lossy" && argc > 3 ? argv[3] : "");
        } else {
            std::cerr << "usage: flash-benchmark --blocks [sizes | lossy [TRACE-DIR]]\n";
        }
    } else if (mode == "--outside") {
        status = outside_cost(dir);
    } else if (mode == "--memory") {
        status = run_memory(*launcher, dir);
    } else if (mode == "--compression") {
        status = compression_benchmark(*launcher, dir);
    } else {
        std::cerr << "usage: flash-benchmark [--checks | --latency | --blocks | --outside | --memory | --compression]\n";
    }
    fs::remove_all(dir);
    return status;
}
