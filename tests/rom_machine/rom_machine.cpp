/*
 * Runs the emulated chip as a child process around files in a temporary folder: flash and eFuse
 * contents are written there, qemu is forked on them, and the flash is read back from the same
 * file afterwards. In download mode the constructor polls the emulator's output until it names the
 * pseudo-terminal; in flash boot it returns after the fork and the serial output goes to a file
 * that is polled later. The shared state is `pid_`, where -1 means there is no child to stop or
 * wait for. Stopping comes before reading the flash, and the destructor stops whatever still runs.
 */
#include "rom_machine/rom_machine.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace rommachine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PROGRAM = "qemu-system-xtensa";
// The port is the text between these two markers. Waiting for the second one keeps a half-written
// line from giving a truncated path.
constexpr std::string_view PTY_LINE = "char device redirected to ";
constexpr std::string_view PTY_END = " (label serial0)";
// Only guards against a machine that hangs: no test measures time.
constexpr auto START_GUARD = 20s;
constexpr auto STOP_GUARD = 10s;
constexpr auto POLL_STEP = 20ms;

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// A file that could not be opened throws here too, since writing to a failed stream leaves it
// failed.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives empty bytes, not an exception.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 124 bytes: BLOCK0's seven words, then BLOCK1 to 3 (eight words each), little-endian.
Bytes efuse_file(const Block0& block0) {
    Bytes bytes(124, 0);
    // Word 1 of D0WD_V3, 0x1E2D3C4B, becomes bytes 4 to 7 as 4B 3C 2D 1E.
    for (std::size_t word = 0; word < block0.size(); ++word)
        for (std::size_t i = 0; i < 4; ++i) bytes[4 * word + i] = static_cast<std::uint8_t>(block0[word] >> (8 * i));
    return bytes;
}

// Also reaps the child, so it is true only once for a pid: a later call gets -1 from waitpid and
// says false. Callers must drop the pid after a true.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::optional<fs::path> machine_folder() {
    const fs::path folder = ROM_MACHINE_DIR;
    if (!fs::exists(folder / PROGRAM) || !fs::exists(folder / "esp32-v3-rom.bin")) return std::nullopt;
    return folder;
}

RomMachine::RomMachine(const MachineSetup& setup) {
    const auto folder = machine_folder();
    if (!folder) throw std::runtime_error(std::string("no emulated ESP32 in ") + ROM_MACHINE_DIR);
    const fs::path flash = dir_.path() / "flash.bin";
    const fs::path efuse = dir_.path() / "efuse.bin";
    write_bytes(flash, setup.flash);
    write_bytes(efuse, efuse_file(setup.efuse));
    const bool download = setup.strap == Strap::download;
    const std::vector<std::string> args = {
        (*folder / PROGRAM).string(), "-L", folder->string(), "-M", "esp32", "-m", "4M", "-display", "none", "-monitor",
        "none", "-nodefaults", "-serial", download ? "pty" : "file:" + (dir_.path() / "serial.txt").string(),
        "-drive", "file=" + flash.string() + ",if=mtd,format=raw,cache=writethrough",
        "-drive", "file=" + efuse.string() + ",if=none,format=raw,id=efuse",
        "-global", "driver=nvram.esp32.efuse,property=drive,value=efuse",
        "-global", "driver=esp32.gpio,property=strap_mode,value=" + hex_byte(static_cast<unsigned>(setup.strap)),
        "-global", "driver=timer.esp32.timg,property=wdt_disable,value=true"};
    const std::string out = (dir_.path() / "machine-out.txt").string();
    const std::string err = (dir_.path() / "machine-err.txt").string();
    // These pointers borrow from `args`, which must stay unchanged until execv; the null pointer
    // ends the list.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork, so that the child can tell whether its parent is still the same.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // A test that dies takes its machine with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect would send no signal; its child then has
        // another parent and leaves here. `_exit` skips the exit handlers and stream buffers
        // inherited from the test.
        if (::getppid() != parent) ::_exit(127);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (!download) return;
    const auto give_up = std::chrono::steady_clock::now() + START_GUARD;
    while (port_.empty()) {
        const std::string said = testsupport::read_file(out);
        const auto at = said.find(PTY_LINE);
        const auto end = at == std::string::npos ? at : said.find(PTY_END, at);
        if (end != std::string::npos) {
            // From "char device redirected to /dev/pts/5 (label serial0)" this keeps "/dev/pts/5".
            port_ = said.substr(at + PTY_LINE.size(), end - at - PTY_LINE.size());
        } else if (const bool gone = exited(pid_); gone || std::chrono::steady_clock::now() > give_up) {
            if (gone) pid_ = -1;  // already waited for: nothing left to stop
            // A constructor that throws gets no destructor call, so a machine still running must
            // be stopped here.
            stop();
            throw std::runtime_error("the emulated ESP32 did not start: " + said + testsupport::read_file(err));
        } else {
            std::this_thread::sleep_for(POLL_STEP);
        }
    }
}

RomMachine::~RomMachine() { stop(); }

void RomMachine::stop() {
    // Makes a second call harmless, as when the destructor follows stop_and_read_flash().
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + STOP_GUARD;
    while (!exited(pid_)) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(POLL_STEP);
    }
    // The child is reaped by now and its pid may be reused: a later signal could hit another
    // process.
    pid_ = -1;
}

Bytes RomMachine::stop_and_read_flash() {
    stop();
    return read_bytes(dir_.path() / "flash.bin");
}

std::string RomMachine::serial_output_once_it_holds(const std::string& text, std::chrono::milliseconds guard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    const fs::path serial = dir_.path() / "serial.txt";
    std::string said;
    while (std::chrono::steady_clock::now() < give_up) {
        // The emulator creates this file itself, so it may not exist at the first polls. In
        // download mode it is not asked for at all, and the wait runs to its guard.
        said = fs::exists(serial) ? testsupport::read_file(serial) : "";
        if (said.find(text) != std::string::npos) return said;
        std::this_thread::sleep_for(POLL_STEP);
    }
    return said;
}

}  // namespace rommachine
