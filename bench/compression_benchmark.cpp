// flash-benchmark --compression: compressed writes against raw blocks on the
// paced simulated chip, with payloads that compress as a real firmware does:
// the machine code of our own executables (random bytes would not compress
// and would hide the gain). Then the CPU time the compression costs and the
// flasher's peak memory writing compressed images of 1 MiB and 12 MiB.
#include "compression_benchmark.hpp"

#include "simulator/simulated_chip.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/zlib_stream.hpp"
#include "flasher/flasher.hpp"
#include "support/image_builder.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr std::uint32_t KIB = 1024;
constexpr std::uint32_t MIB = 1024 * 1024;

// One file to flash: offset is its address in the flash. path stays empty until write_images fills
// it, so that must run before anything that hands the file to the flasher.
struct Image {
    std::uint32_t offset;
    Bytes bytes;
    fs::path path;
};

// `size` bytes of machine code: our own executables, one after the other.
Bytes machine_code(std::size_t size) {
    // The link resolves to the running benchmark, so the three programs are looked for in its own
    // folder, whatever the current directory is.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    Bytes code;
    // Goes round the same programs again while they are too short together. Whole files are
    // appended, so the total can overshoot and is cut to size after the loop.
    while (code.size() < size) {
        for (const char* name : {"esp32-rom-flash", "sim-chip", "flash-benchmark"}) {
            std::ifstream file(bin / name, std::ios::binary);
            code.insert(code.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    code.resize(size);
    return code;
}

// Also records each file's path in images, which request and compressed_length read afterwards.
// Files are numbered by position, so each set of images needs a folder of its own to keep from
// overwriting another.
void write_images(std::vector<Image>& images, const fs::path& dir) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < images.size(); ++i) {
        images[i].path = dir / ("image" + std::to_string(i) + ".bin");
        std::ofstream out(images[i].path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(images[i].bytes.data()), static_cast<std::streamsize>(images[i].bytes.size()));
    }
}

// Builds the arguments without a program name, as esprom::flash is given them; peak_kib puts the
// executable's path in front to launch the same command. After write-flash come pairs of offset
// and file, for example 0x10000 and its path.
std::vector<std::string> request(const std::string& port, const std::vector<Image>& images, bool compress, unsigned baud) {
    std::vector<std::string> args = {"--chip", "esp32", "--port", port, "--baud", std::to_string(baud), "--no-stub"};
    if (!compress) args.push_back("--no-compress");
    args.push_back("write-flash");
    for (const Image& image : images) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%X", image.offset);
        args.push_back(offset);
        args.push_back(image.path.string());
    }
    return args;
}

struct Run {
    double seconds = 0;
    bool succeeded = false;
    std::string said;
};

// Each call makes a new chip, so a raw run leaves nothing behind that could shorten the compressed
// one.
Run flash_paced(const std::vector<Image>& images, bool compress) {
    simchip::Config config;
    config.timing.paced = true;
    simchip::SimulatedChip chip(config);
    std::ostringstream progress;
    Run run;
    const auto start = std::chrono::steady_clock::now();
    try {
        esprom::flash(request(chip.device(), images, compress, 460800), progress);
        run.succeeded = true;
    } catch (const std::exception& error) {
        run.said = error.what();
    }
    // Read before the flash is compared, so that the check does not count in the measured time.
    run.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    // The whole flash is compared, not just the images: bytes outside them must still read 0xFF,
    // so a stray write fails the run too.
    Bytes expected(simchip::FLASH_SIZE, 0xFF);
    for (const Image& image : images) std::copy(image.bytes.begin(), image.bytes.end(), expected.begin() + image.offset);
    run.succeeded = run.succeeded && chip.flash() == expected;
    // An exception's message takes precedence. Otherwise the progress text is kept, which is what
    // there is to show when the flasher ended normally but the flash differs.
    if (run.said.empty()) run.said = progress.str();
    return run;
}

double cpu_seconds() {
    // This clock counts the processor time of the whole process, all threads together, and leaves
    // out time spent waiting.
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The compressed length of an image as the flasher sends it: one stream per stretch.
std::uint64_t compressed_length(const Image& image) {
    const std::vector<esprom::ImageRequest> requests = {{image.offset, image.path.string()}};
    std::uint64_t total = 0;
    for (const auto& prepared : esprom::prepare_images(requests, esprom::PlaceRules::skipped)) {
        // A stretch that compression would enlarge counts at its raw size: 1000 bytes that become
        // 1010 add 1000.
        for (const auto& stretch : prepared.stretches) total += std::min(stretch.compressed_size, stretch.size);
    }
    return total;
}

// CPU time to compress `bytes` as the flasher does it twice (the measuring
// pass and the sending one), stretch by stretch.
double compressing_cpu_seconds(const Bytes& bytes) {
    const double start = cpu_seconds();
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t at = 0; at < bytes.size(); at += esprom::STRETCH_SIZE) {
            // The last stretch may be shorter than STRETCH_SIZE; without the minimum, subspan
            // would reach past the end of the bytes.
            const std::size_t size = std::min<std::size_t>(esprom::STRETCH_SIZE, bytes.size() - at);
            // The compressed bytes are dropped, since only the time taken to make them matters
            // here.
            static_cast<void>(esprom::compress(std::span(bytes).subspan(at, size)));
        }
    }
    return cpu_seconds() - start;
}

bool compare(const char* name, std::vector<Image>& images, const fs::path& dir) {
    write_images(images, dir);
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    for (const Image& image : images) {
        size += image.bytes.size();
        compressed += compressed_length(image);
    }
    const Run raw = flash_paced(images, false);
    const Run packed = flash_paced(images, true);
    // The ratio is compressed time over raw time, so below 1 compression wins: 6 s against 10 s
    // prints 0.600.
    std::printf("%-40s raw %7.2f s, compressed %7.2f s, ratio %.3f; %llu KiB compressed to %llu KiB (%.1f %%)%s\n", name,
                raw.seconds, packed.seconds, packed.seconds / raw.seconds, static_cast<unsigned long long>(size / KIB),
                static_cast<unsigned long long>(compressed / KIB), 100.0 * static_cast<double>(compressed) / static_cast<double>(size),
                raw.succeeded && packed.succeeded ? "" : "  FAILED");
    if (!packed.succeeded) std::printf("%s\n", packed.said.c_str());
    std::fflush(stdout);
    return raw.succeeded && packed.succeeded;
}

// The flasher runs as a process of its own, so the peak leaves out the simulated chip and the
// image built here. A failed run gives -1, which the caller's tests for a positive peak reject.
long peak_kib(bench::Launcher& launcher, const fs::path& dir, std::uint32_t size, bool compress) {
    std::vector<Image> images = {{0x10000, imagebuilder::application_around(machine_code(size), size), {}}};
    write_images(images, dir / ("memory-" + std::to_string(size)));
    simchip::Config config;
    // A 12 MiB image at 0x10000 ends at 0xC10000, which fits within 16 MiB.
    config.flash_size = 16 * MIB;
    simchip::SimulatedChip chip(config);
    const fs::path flasher = fs::read_symlink("/proc/self/exe").parent_path() / "esp32-rom-flash";
    std::vector<std::string> args = request(chip.device(), images, compress, 921600);
    args.insert(args.begin(), flasher.string());
    const bench::Cost cost = launcher.run(args);
    return cost.status == 0 ? cost.peak_kib : -1;
}

}  // namespace

int compression_benchmark(bench::Launcher& launcher, const fs::path& dir) {
    bool good = true;
    std::vector<Image> plan1 = {{0x10000, imagebuilder::application_around(machine_code(MIB), MIB), {}}};
    // compare stands before && good so that it runs even after an earlier failure; the other way
    // round, a failed plan would skip the next.
    good = compare("plan 1, 1 MiB application", plan1, dir / "plan1") && good;
    // The regions must not overlap: 24 KiB from 0x1000 ends at 0x7000, below the table at 0x8000.
    std::vector<Image> plan2 = {{0x1000, imagebuilder::bootloader_around(machine_code(24 * KIB), 24 * KIB), {}},
                                {0x8000, imagebuilder::partition_table(imagebuilder::single_app_partitions()), {}},
                                {0x10000, imagebuilder::application_around(machine_code(MIB), MIB), {}}};
    good = compare("plan 2, bootloader, table, 1 MiB app", plan2, dir / "plan2") && good;

    const double cpu = compressing_cpu_seconds(plan1[0].bytes);
    std::printf("CPU time compressing 1 MiB (level %d, both passes): %.3f s\n", esprom::COMPRESSION_LEVEL, cpu);

    const long small = peak_kib(launcher, dir, MIB, true);
    const long large = peak_kib(launcher, dir, 12 * MIB, true);
    std::printf("esp32-rom-flash peak resident memory, compressed writes: 1 MiB image %ld KiB, 12 MiB image %ld KiB, "
                "difference %ld KiB\n",
                small, large, large - small);
    // The second image is 11 MiB larger, yet the peak may grow by less than 1 MiB, so a flasher
    // that held the whole file in memory would fail. Both peaks are tested first because two
    // failed runs, -1 and -1, would show a difference of 0.
    good = good && small > 0 && large > 0 && large - small < 1024;
    return good ? 0 : 1;
}
