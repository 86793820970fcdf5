// sim-chip: a simulated ESP32 in its ROM loader on a pseudo-terminal, for
// trying the flasher or the console by hand and from scripts.
//
// sim-chip [--board NAME] [--seed N] [--paced] [--adapter-delay MS] [--initial FILE] [--dump FILE] [--link PATH]
//
// MS: the USB adapter's delay before each reply reaches the host (2 on a paced
// line unless told, none on an unpaced one).
// NAME: silent, esp32s3, esp8266, flaky, normal-boot, no-deflate, or a board of the
// catalogue (esp32, v1, pico, 2mb, 16mb, encrypted, secure-boot, no-flash-id).
//
// Prints the port's path, serves until SIGTERM, SIGINT or the end of its
// standard input, then writes the flash to the dump file if asked.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simulated_chip.hpp"
#include "unique_fd.hpp"

namespace {

constexpr double FLAKY_PROBABILITY = 0.03;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_TO_RUN = 1;

struct Options {
    simchip::Config config;
    std::string initial;
    std::string dump;
    std::string link;
};

void usage() {
    std::cerr << "usage: sim-chip [--board NAME] [--seed N] [--paced] [--adapter-delay MS] [--initial FILE] [--dump FILE] [--link PATH]\n"
                 "       NAME: silent, esp32s3, esp8266, flaky, normal-boot, no-deflate, " << simchip::board_names() << "\n";
}

bool set_board(std::string_view board, simchip::Config& config) {
    if (simchip::apply_board(board, config)) return true;
    simchip::Faults& faults = config.faults;
    if (board == "silent") {
        faults.silent = true;
    } else if (board == "esp32s3") {
        faults.magic = simchip::ESP32S3_MAGIC;
    } else if (board == "esp8266") {
        faults.magic = simchip::ESP8266_MAGIC;
    } else if (board == "flaky") {
        faults.lose_reply = FLAKY_PROBABILITY;
        faults.corrupt_reply = FLAKY_PROBABILITY;
        faults.noise = FLAKY_PROBABILITY;
    } else if (board == "normal-boot") {
        faults.normal_boot = true;
    } else if (board == "no-deflate") {
        faults.lacks_compressed_download = true;
    } else {
        return false;
    }
    return true;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--paced") {
            options.config.timing.paced = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (flag == "--board") {
            if (!set_board(value, options.config)) return std::nullopt;
        } else if (flag == "--seed") {
            try {
                options.config.faults.seed = std::stoull(value);
                // Boards served side by side are told apart by their MAC address (in a journal, say).
                options.config.mac = simchip::mac_for_seed(options.config.faults.seed);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (flag == "--adapter-delay") {
            try {
                options.config.board.adapter_latency = std::chrono::milliseconds{std::stoul(value)};
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (flag == "--initial") {
            options.initial = value;
        } else if (flag == "--dump") {
            options.dump = value;
        } else if (flag == "--link") {
            options.link = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// A file of at most `size` bytes, padded with erased bytes.
std::vector<std::uint8_t> read_flash_image(const std::string& path, std::uint32_t size) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.size() > size) throw std::runtime_error(path + " is larger than the flash");
    bytes.resize(size, 0xFF);
    return bytes;
}

void write_flash_image(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

// Blocks until SIGTERM or SIGINT arrives or standard input ends.
void wait_for_the_end(int signals) {
    bool watch_input = true;
    for (;;) {
        std::array<pollfd, 2> fds{{{signals, POLLIN, 0}, {watch_input ? STDIN_FILENO : -1, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLNVAL) != 0) {
            watch_input = false;  // no standard input: signals only
        } else if (fds[1].revents != 0) {
            std::array<char, 256> ignored;
            const ssize_t got = ::read(STDIN_FILENO, ignored.data(), ignored.size());
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        usage();
        return EXIT_USAGE;
    }
    try {
        if (!options->initial.empty()) options->config.initial_flash = read_flash_image(options->initial, options->config.flash_size);

        // Blocked before the chip's thread starts, so it inherits the mask and
        // the signals reach the descriptor below.
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) throw std::runtime_error("sigprocmask failed");
        const simchip::UniqueFd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
        if (!signals) throw std::runtime_error("signalfd failed");

        std::optional<simchip::SimulatedChip> chip;
        chip.emplace(std::move(options->config));
        if (!options->link.empty()) {
            if (std::filesystem::is_symlink(options->link)) std::filesystem::remove(options->link);
            std::filesystem::create_symlink(chip->device(), options->link);
        }
        std::cout << chip->device() << std::endl;

        wait_for_the_end(signals.get());

        const auto flash = chip->flash();
        chip.reset();
        if (!options->link.empty()) std::filesystem::remove(options->link);
        if (!options->dump.empty()) write_flash_image(options->dump, flash);
    } catch (const std::exception& error) {
        std::cerr << "sim-chip: " << error.what() << '\n';
        return EXIT_FAILURE_TO_RUN;
    }
    return 0;
}
