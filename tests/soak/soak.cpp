// flash-soak: many flashings of random images into simulated chips with random
// faults, each outcome held against what the chip's flash really holds.
//   flash-soak [--runs N] [--seconds S] [--seed X]
// Runs until N runs are done (200) or S seconds have passed (600). Run k uses
// seed number X + k (X is 1 by default), so `--seed X+k --runs 1` replays it.
//
// Each run: 1 to 3 images of 1 byte to 200 KiB at random sector offsets that
// do not share a sector (at 0x1000, 0x8000 and 0x10000 the random bytes are
// wrapped in a real-form bootloader, table or application, which the flasher
// checks there), over a flash of random bytes; faults drawn at random
// (none, one or several): lost replies, corrupted bytes, noise, an error status
// on one block, a chip that stops answering, a port that vanishes, a stuck
// flash bit under an image. The flasher runs in this process; the checks:
//   - a success only when the flash holds exactly the images;
//   - a failure only when a fault explains it, with a French sentence
//     (FlashError, no other exception);
//   - outside the images, each extended to the end of its last sector (which
//     the chip has to erase), not one byte changed, success or failure;
//   - the port released: nothing of this process holds it, and it can be
//     opened and locked again (unless it vanished);
//   - no run lasts over 60 s (a watchdog ends the soak as hung).
// Exit status 1 when any of these failed.
#include "simulator/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t SECTOR = 0x1000;
constexpr std::uint32_t BLOCK = 0x1000;  // the flasher's data block
constexpr std::uint32_t MAX_IMAGE = 200 * 1024;
constexpr auto HANG_LIMIT = std::chrono::seconds(60);

struct Settings {
    long runs = 200;
    long seconds = 600;
    std::uint64_t seed = 1;
};

struct Image {
    std::uint32_t offset = 0;
    Bytes bytes;
    std::uint32_t end() const { return offset + static_cast<std::uint32_t>(bytes.size()); }
    // The chip erases whole sectors: the rest of the last one may change.
    std::uint32_t sector_end() const { return (end() + SECTOR - 1) / SECTOR * SECTOR; }
    std::uint32_t blocks() const { return static_cast<std::uint32_t>((bytes.size() + BLOCK - 1) / BLOCK); }
};

// The fault kinds, in the order of the report.
enum Kind { LOST, CORRUPTED, NOISE, ERROR_STATUS, STOPS_ANSWERING, VANISHES, STUCK_BIT, KINDS };
constexpr std::array<const char*, KINDS> KIND_NAMES = {
    "lost replies", "corrupted bytes", "noise", "error status on a block", "chip stops answering mid-write",
    "port vanishes mid-write", "stuck flash bit under an image",
};

struct Plan {
    std::vector<Image> images;
    Bytes initial_flash;
    simchip::Faults faults;
    std::array<bool, KINDS> injected{};
    bool stuck_bit_matters = false;  // the image wants bit 0 set where it is stuck
};

struct Totals {
    long runs = 0;
    long without_fault = 0;
    std::array<long, KINDS> injected{};
    std::array<long, KINDS> took_effect{};
    long successes = 0;
    long expected_failures = 0;
    long failures_under_line_faults = 0;  // of the expected ones: only lost, corrupted or noisy replies
    long wrong_successes = 0;
    long hangs = 0;
    long violations = 0;  // everything else that went wrong
    std::map<std::string, long> failure_kinds;
};

Bytes random_bytes(std::mt19937_64& random, std::size_t size) {
    Bytes bytes(size);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(random());
    return bytes;
}

template <typename T>
T uniform(std::mt19937_64& random, T low, T high) {
    return std::uniform_int_distribution<T>{low, high}(random);
}

bool chance(std::mt19937_64& random, double probability) {
    return std::uniform_real_distribution<double>{0.0, 1.0}(random) < probability;
}

std::vector<Image> random_images(std::mt19937_64& random) {
    std::vector<Image> images;
    const int count = uniform(random, 1, 3);
    while (static_cast<int>(images.size()) < count) {
        const std::uint32_t size = chance(random, 0.3) ? uniform<std::uint32_t>(random, 1, SECTOR)
                                                       : uniform<std::uint32_t>(random, 1, MAX_IMAGE);
        Image image;
        image.offset = uniform<std::uint32_t>(random, 0, (simchip::FLASH_SIZE - size) / SECTOR) * SECTOR;
        image.bytes = random_bytes(random, size);
        if (image.offset == 0x1000) image.bytes = imagebuilder::bootloader_around(image.bytes, size);
        if (image.offset == 0x8000) image.bytes = imagebuilder::partition_table_of_size(size, static_cast<std::uint32_t>(random()));
        if (image.offset == 0x10000) image.bytes = imagebuilder::application_around(image.bytes, size);
        const bool apart = std::all_of(images.begin(), images.end(), [&](const Image& other) {
            return image.sector_end() <= other.offset || other.sector_end() <= image.offset;
        });
        if (apart) images.push_back(std::move(image));
    }
    return images;
}

Plan random_plan(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Plan plan;
    plan.images = random_images(random);
    plan.initial_flash = random_bytes(random, simchip::FLASH_SIZE);
    std::uint32_t blocks = 0;
    for (const Image& image : plan.images) blocks += image.blocks();

    simchip::Faults& faults = plan.faults;
    faults.seed = random();
    auto rate = [&] { return std::uniform_real_distribution<double>{0.005, 0.04}(random); };
    if ((plan.injected[LOST] = chance(random, 0.25))) faults.lose_reply = rate();
    if ((plan.injected[CORRUPTED] = chance(random, 0.25))) faults.corrupt_reply = rate();
    if ((plan.injected[NOISE] = chance(random, 0.25))) faults.noise = rate();
    if ((plan.injected[ERROR_STATUS] = chance(random, 0.2))) faults.error_status_on_block = uniform<long>(random, 0, blocks - 1);
    // Sometimes after the last block, where only a retry reaches it.
    if ((plan.injected[STOPS_ANSWERING] = chance(random, 0.12))) faults.stop_answering_after_blocks = uniform<long>(random, 0, blocks + 2);
    if ((plan.injected[VANISHES] = chance(random, 0.12))) faults.vanish_after_blocks = uniform<long>(random, 0, blocks + 2);
    if ((plan.injected[STUCK_BIT] = chance(random, 0.15))) {
        const Image& image = plan.images[uniform<std::size_t>(random, 0, plan.images.size() - 1)];
        // Mostly under a byte with bit 0 set, where verification has to fail.
        std::size_t at = uniform<std::size_t>(random, 0, image.bytes.size() - 1);
        if (chance(random, 0.8)) {
            for (std::size_t tries = 0; tries < image.bytes.size() && (image.bytes[at] & 1) == 0; ++tries) {
                at = (at + 1) % image.bytes.size();
            }
        }
        faults.corrupt_flash_at = static_cast<long>(image.offset + at);
        plan.stuck_bit_matters = (image.bytes[at] & 1) != 0;
    }
    return plan;
}

std::string describe(const Plan& plan) {
    std::ostringstream text;
    text << "images";
    for (const Image& image : plan.images) text << " 0x" << std::hex << image.offset << std::dec << "+" << image.bytes.size();
    const simchip::Faults& f = plan.faults;
    text << "; faults:";
    if (plan.injected[LOST]) text << " lose " << f.lose_reply;
    if (plan.injected[CORRUPTED]) text << " corrupt " << f.corrupt_reply;
    if (plan.injected[NOISE]) text << " noise " << f.noise;
    if (plan.injected[ERROR_STATUS]) text << " error-on-block " << f.error_status_on_block;
    if (plan.injected[STOPS_ANSWERING]) text << " stop-after " << f.stop_answering_after_blocks;
    if (plan.injected[VANISHES]) text << " vanish-after " << f.vanish_after_blocks;
    if (plan.injected[STUCK_BIT]) text << " stuck-bit 0x" << std::hex << f.corrupt_flash_at << std::dec;
    if (std::none_of(plan.injected.begin(), plan.injected.end(), [](bool b) { return b; })) text << " none";
    return text.str();
}

bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Whether any descriptor of this process is open on `device`.
bool held_by_this_process(const std::string& device) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        const std::string target = fs::read_symlink(entry.path(), ignored).string();
        if (target == device || target == device + " (deleted)") return true;
    }
    return false;
}

bool can_open_and_lock(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

// The first sentence of a message, without addresses and names, to group failures.
std::string failure_kind(const std::string& message) {
    static const std::array<const char*, 8> known = {
        "ne répond plus", "a disparu", "La vérification de", "illisible", "la carte signale", "ne répond pas sur",
        "La puce de cette carte", "Passage à",
    };
    for (const char* words : known) {
        if (message.find(words) != std::string::npos) return words;
    }
    return message.substr(0, 40);
}

// The watchdog's view of the run in progress.
struct Watch {
    std::mutex mutex;
    std::optional<Clock::time_point> started;
    std::string run;
};

class Soak {
public:
    explicit Soak(Settings settings) : settings_(settings) {}

    int run() {
        std::jthread watchdog([this](std::stop_token stop) { watch(stop); });
        const auto start = Clock::now();
        const auto give_up = start + std::chrono::seconds(settings_.seconds);
        for (long k = 0; k < settings_.runs && Clock::now() < give_up; ++k) {
            one_run(settings_.seed + static_cast<std::uint64_t>(k));
            if ((k + 1) % 25 == 0) {
                std::cerr << "flash-soak: " << k + 1 << " runs, " << seconds_since(start) << " s\n";
            }
        }
        watchdog.request_stop();
        report(seconds_since(start));
        return totals_.wrong_successes + totals_.hangs + totals_.violations == 0 ? 0 : 1;
    }

private:
    static long seconds_since(Clock::time_point start) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    }

    void violation(std::uint64_t seed, const Plan& plan, const std::string& what, long& counter) {
        ++counter;
        std::cout << "VIOLATION (run seed " << seed << "): " << what << "\n  " << describe(plan)
                  << "\n  replay: flash-soak --seed " << seed << " --runs 1\n";
    }

    void one_run(std::uint64_t seed) {
        const Plan plan = random_plan(seed);
        {
            const std::lock_guard lock(watch_.mutex);
            watch_.started = Clock::now();
            watch_.run = "run seed " + std::to_string(seed) + ": " + describe(plan);
        }
        ++totals_.runs;
        if (std::none_of(plan.injected.begin(), plan.injected.end(), [](bool b) { return b; })) ++totals_.without_fault;
        for (int kind = 0; kind < KINDS; ++kind) totals_.injected[kind] += plan.injected[kind];

        testsupport::TempDir dir;
        std::vector<std::string> args = {"--chip", "esp32", "--port", "", "--baud", "460800", "--no-stub", "write-flash"};
        for (std::size_t i = 0; i < plan.images.size(); ++i) {
            const fs::path path = dir.path() / ("image" + std::to_string(i) + ".bin");
            testsupport::write_file(path, std::string(plan.images[i].bytes.begin(), plan.images[i].bytes.end()));
            std::ostringstream offset;
            offset << "0x" << std::hex << plan.images[i].offset;
            args.push_back(offset.str());
            args.push_back(path.string());
        }

        simchip::Config config;
        config.faults = plan.faults;
        config.initial_flash = plan.initial_flash;
        simchip::SimulatedChip chip(config);
        args[3] = chip.device();

        bool succeeded = false;
        std::optional<std::string> message;
        std::string other_exception;
        std::ostringstream progress;
        try {
            esprom::flash(args, progress);
            succeeded = true;
        } catch (const esprom::FlashError& error) {
            message = error.what();
        } catch (const std::exception& error) {
            other_exception = error.what();
        }

        const simchip::Stats stats = chip.stats();
        const auto reached = [&](long index) { return index >= 0 && static_cast<long>(stats.flash_data_blocks) > index; };
        const bool stopped = reached(plan.faults.stop_answering_after_blocks);
        const bool vanished = reached(plan.faults.vanish_after_blocks);
        totals_.took_effect[ERROR_STATUS] += reached(plan.faults.error_status_on_block);
        totals_.took_effect[STOPS_ANSWERING] += stopped;
        totals_.took_effect[VANISHES] += vanished;
        totals_.took_effect[STUCK_BIT] += plan.stuck_bit_matters;

        const Bytes flash = chip.flash();
        check_outside(seed, plan, flash);
        const bool must_fail = stopped || vanished || plan.stuck_bit_matters;
        const bool line_faults = plan.injected[LOST] || plan.injected[CORRUPTED] || plan.injected[NOISE];

        if (!other_exception.empty()) {
            violation(seed, plan, "an exception other than FlashError: " + other_exception, totals_.violations);
        } else if (succeeded) {
            ++totals_.successes;
            const bool holds = std::all_of(plan.images.begin(), plan.images.end(), [&](const Image& image) {
                return std::equal(image.bytes.begin(), image.bytes.end(), flash.begin() + image.offset);
            });
            if (!holds || must_fail) violation(seed, plan, "success, but the flash does not hold the images", totals_.wrong_successes);
        } else {
            ++totals_.failure_kinds[failure_kind(*message)];
            if (message->empty() || !valid_utf8(*message) || message->back() != '.') {
                violation(seed, plan, "a failure without a proper sentence: \"" + *message + "\"", totals_.violations);
            } else if (must_fail || line_faults) {
                ++totals_.expected_failures;
                if (!must_fail) {
                    // Retries can run out on a bad line, yet each such case is worth a look.
                    ++totals_.failures_under_line_faults;
                    std::cout << "failure on a bad line (run seed " << seed << "): " << *message << "\n  " << describe(plan)
                              << "\n";
                }
                check_message(seed, plan, *message, stopped, vanished, line_faults);
            } else {
                violation(seed, plan, "a failure that no fault explains: " + *message, totals_.violations);
            }
        }

        if (held_by_this_process(chip.device())) {
            violation(seed, plan, "the port is still open after the flashing", totals_.violations);
        } else if (!vanished && !can_open_and_lock(chip.device())) {
            violation(seed, plan, "the port cannot be opened and locked again", totals_.violations);
        }
        const std::lock_guard lock(watch_.mutex);
        watch_.started.reset();
    }

    // With one deadly fault on a clean line, the message names it.
    void check_message(std::uint64_t seed, const Plan& plan, const std::string& message, bool stopped, bool vanished,
                       bool line_faults) {
        if (line_faults || int(stopped) + int(vanished) + int(plan.stuck_bit_matters) != 1) return;
        const char* expected = stopped ? "ne répond plus" : vanished ? "a disparu" : "La vérification de";
        if (message.find(expected) == std::string::npos) {
            violation(seed, plan, std::string("the message does not say \"") + expected + "\": " + message, totals_.violations);
        }
    }

    // Not one byte changed outside the images' sectors.
    void check_outside(std::uint64_t seed, const Plan& plan, const Bytes& flash) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
        for (const Image& image : plan.images) spans.emplace_back(image.offset, image.sector_end());
        std::sort(spans.begin(), spans.end());
        std::uint32_t from = 0;
        spans.emplace_back(simchip::FLASH_SIZE, simchip::FLASH_SIZE);
        for (const auto& [begin, end] : spans) {
            if (!std::equal(flash.begin() + from, flash.begin() + begin, plan.initial_flash.begin() + from)) {
                const auto diff = std::mismatch(flash.begin() + from, flash.begin() + begin, plan.initial_flash.begin() + from);
                std::ostringstream at;
                at << "0x" << std::hex << (diff.first - flash.begin());
                violation(seed, plan, "flash changed outside the images at " + at.str(), totals_.violations);
                return;
            }
            from = end;
        }
    }

    void watch(std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::lock_guard lock(watch_.mutex);
            if (watch_.started && Clock::now() - *watch_.started > HANG_LIMIT) {
                ++totals_.hangs;
                std::cout << "HANG: over " << HANG_LIMIT.count() << " s in " << watch_.run << "\n";
                report(-1);
                std::cout.flush();
                std::_Exit(1);
            }
        }
    }

    void report(long seconds) {
        std::cout << "flash-soak: " << totals_.runs << " runs";
        if (seconds >= 0) std::cout << " in " << seconds << " s";
        std::cout << " (seeds " << settings_.seed << " to " << settings_.seed + totals_.runs - 1 << ")\n";
        std::cout << "  runs without any fault: " << totals_.without_fault << "\n";
        std::cout << "  faults injected, in runs (took effect):\n";
        for (int kind = 0; kind < KINDS; ++kind) {
            std::cout << "    " << KIND_NAMES[kind] << ": " << totals_.injected[kind];
            if (kind >= ERROR_STATUS) std::cout << " (" << totals_.took_effect[kind] << ")";
            std::cout << "\n";
        }
        std::cout << "  successes: " << totals_.successes << "\n";
        std::cout << "  expected failures: " << totals_.expected_failures << " (of which with only line faults: "
                  << totals_.failures_under_line_faults << ")\n";
        for (const auto& [kind, count] : totals_.failure_kinds) std::cout << "    \"" << kind << "\": " << count << "\n";
        std::cout << "  wrong successes: " << totals_.wrong_successes << "\n";
        std::cout << "  hangs: " << totals_.hangs << "\n";
        std::cout << "  other violations: " << totals_.violations << "\n";
    }

    Settings settings_;
    Totals totals_;
    Watch watch_;
};

std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[++i], &end, 10);
        if (end == argv[i] || *end != '\0') return std::nullopt;
        if (option == "--runs" && value > 0) settings.runs = static_cast<long>(value);
        else if (option == "--seconds" && value > 0) settings.seconds = static_cast<long>(value);
        else if (option == "--seed") settings.seed = value;
        else return std::nullopt;
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse(argc, argv);
    if (!settings) {
        std::cerr << "usage: flash-soak [--runs N] [--seconds S] [--seed X]\n";
        return 2;
    }
    return Soak(*settings).run();
}
