// The simulated chip driven through its pseudo-terminal the way a host does,
// with frames written out by hand from the protocol's worked examples.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/md5.hpp"
#include "simulator/nor_flash.hpp"
#include "simulator/simulated_chip.hpp"
#include "simulator/timing_model.hpp"
#include "simulator/unique_fd.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using simchip::Config;
using simchip::SimulatedChip;

// Drives a simulated chip as a flashing host would: raw bytes go out on its pseudo-terminal and
// the replies are compared byte for byte. The helpers build requests and expected replies by hand;
// Host reads and buffers the line, and Connected takes it past the boot text, after which ask()
// trades one frame for one reply. Opening the port resets the chip, and a download needs
// SPI_ATTACH, then a begin, then blocks in sequence. Replies carry leftovers of earlier ones, so
// the order of requests within a test matters.
constexpr std::string_view BOOT_TEXT =
    "ets Jun  8 2016 00:22:57\r\n\r\n"
    "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
    "waiting for download\r\n";
// The last line of BOOT_TEXT, used to know that the whole text has arrived.
constexpr std::string_view BOOT_END = "waiting for download\r\n";
// Only a guard against a hang: no test measures time.
constexpr int GUARD_MS = 5000;

// The left side is taken by value, so a chain of additions goes on extending a copy and the
// constants stay untouched.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Parentheses on purpose: braces would be read as a list of two elements, not a count and a fill
// byte.
Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// After the opening C0: direction 00, opcode 08, data size 0x0024, then a four-byte checksum
// field. The size is 36: the four bytes 07 07 12 20 and 32 times 55.
const Bytes SYNC = Bytes{0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20} +
                   repeated(0x55, 32) + Bytes{0xC0};
// The Value field holds 0x20120707, low byte first, followed by four status bytes.
const Bytes SYNC_REPLY = {0xC0, 0x01, 0x08, 0x04, 0x00, 0x07, 0x07, 0x12, 0x20, 0x00, 0x00, 0x00, 0x00, 0xC0};
// Opcode 0A with one word of data, the register address 0x40001000.
const Bytes READ_CHIP_DETECT = {0xC0, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x40, 0xC0};
// Two zero words. The first is the pin word, where zero stands for the default pins.
const Bytes SPI_ATTACH = {0xC0, 0x00, 0x0D, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
// Six words, 0x18 bytes: 0, 0x400000 (the 4 MiB size), 0x10000, 0x1000, 0x100 and 0xFFFF.
const Bytes SPI_SET_PARAMS_4MIB = {0xC0, 0x00, 0x0B, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                   0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xC0};
// The words are size 0x6500, 0x1A blocks, block size 0x400 and offset 0x1000. The count is the
// size rounded up: 25 blocks hold 0x6400 bytes, so a 26th is needed.
const Bytes FLASH_BEGIN_BOOTLOADER = {0xC0, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00,
                                      0x1A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0xC0};
// Block C0 DB 00 11, sequence 0, checksum E5: escaped on the wire.
const Bytes FLASH_DATA_ESCAPED = {0xC0, 0x00, 0x03, 0x14, 0x00, 0xE5, 0x00, 0x00, 0x00, 0x04, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x00, 0x11, 0xC0};
const Bytes FLASH_END_RUN = {0xC0, 0x00, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC0};

// Low byte first whatever the machine running the test: 0x1000 gives 00 10 00 00.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    for (const std::uint32_t value : values)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return bytes;
}

// A command frame built and escaped here, independently of the chip's code.
Bytes command(std::uint8_t opcode, const Bytes& data, std::uint8_t checksum = 0) {
    // The size counts the data before escaping. The checksum takes one byte of a four-byte field,
    // hence the three zeros after it.
    Bytes raw = {0x00, opcode, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8),
                 checksum, 0x00, 0x00, 0x00};
    raw = raw + data;
    Bytes wire = {0xC0};
    for (const std::uint8_t byte : raw) {
        // Header bytes go through this too, since a size or checksum can be C0 or DB. Inside the
        // frame C0 then cannot occur, which lets the receiver find the end.
        if (byte == 0xC0) wire.insert(wire.end(), {0xDB, 0xDC});
        else if (byte == 0xDB) wire.insert(wire.end(), {0xDB, 0xDD});
        else wire.push_back(byte);
    }
    wire.push_back(0xC0);
    return wire;
}

Bytes flash_begin(std::uint32_t size, std::uint32_t blocks, std::uint32_t block_size, std::uint32_t offset) {
    return command(0x02, words({size, blocks, block_size, offset}));
}

Bytes flash_data(std::uint32_t seq, const Bytes& block) {
    // The checksum starts at EF and covers the block alone, not the four words before it. For C0
    // DB 00 11: EF, 2F, F4, F4, E5.
    std::uint8_t checksum = 0xEF;
    for (const std::uint8_t byte : block) checksum ^= byte;
    return command(0x03, words({static_cast<std::uint32_t>(block.size()), seq, 0, 0}) + block, checksum);
}

Bytes md5_request(std::uint32_t address, std::uint32_t size) { return command(0x13, words({address, size, 0, 0})); }

// A reply with no data: the Value field and the last two status bytes are
// what earlier replies left in the ROM's buffer (zeros on a fresh start).
Bytes status_reply(std::uint8_t opcode, std::uint8_t status, std::uint8_t code, std::uint32_t value = 0,
                   const std::string& tail = std::string(2, '\0')) {
    // Nothing is escaped here, so a value, code or tail holding C0 or DB would give a frame that
    // does not match the wire. The size is fixed at the four status bytes, which makes a 14-byte
    // frame.
    Bytes reply = {0xC0, 0x01, opcode, 0x04, 0x00};
    reply = reply + words({value});
    reply.insert(reply.end(), {status, code, static_cast<std::uint8_t>(tail[0]), static_cast<std::uint8_t>(tail[1]), 0xC0});
    return reply;
}

// Fits only while no leftovers are expected: after a register read, a SYNC, a digest or a failed
// download, status_reply has to name them.
Bytes ok(std::uint8_t opcode) { return status_reply(opcode, 0x00, 0x00); }

// The host's side: opens the slave as a serial port and speaks raw bytes.
class Host {
public:
    // Non-blocking, so that waiting is left to poll and its time limit. O_NOCTTY keeps the
    // pseudo-terminal from becoming the test's controlling terminal.
    explicit Host(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        // EXPECT, as the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(fd_) << "cannot open " << device;
    }

    termios mode() const {
        termios mode{};
        EXPECT_EQ(::tcgetattr(fd_.get(), &mode), 0);
        return mode;
    }

    // What a flasher does after opening: raw 8N1 at 115200.
    void set_raw_8n1() {
        termios raw = mode();
        ::cfmakeraw(&raw);
        // CLOCAL ignores the modem lines and CREAD turns the receiver on; cfmakeraw sets neither.
        raw.c_cflag |= CLOCAL | CREAD;
        ::cfsetspeed(&raw, B115200);
        // TCSANOW keeps the input already received. A flushing change could throw away boot text
        // that arrived before this call.
        ASSERT_EQ(::tcsetattr(fd_.get(), TCSANOW, &raw), 0);
    }

    // A short write fails the check, but ASSERT leaves just this method: the calling test goes on.
    void send(const Bytes& bytes) { ASSERT_EQ(::write(fd_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Everything up to and including `end`.
    std::string read_until(std::string_view end) {
        for (;;) {
            // Made anew in each turn, because fill() can move the buffer the view points into.
            const std::string_view seen(reinterpret_cast<const char*>(pending_.data()), pending_.size());
            if (const auto at = seen.find(end); at != std::string_view::npos) return take(at + end.size());
            // On a timeout what did arrive is returned, so the failed comparison shows it.
            if (!fill()) return take(pending_.size());
        }
    }

    // Gives fewer bytes than asked if the line falls silent, so a caller that needs them all has
    // to check the size.
    Bytes read_bytes(std::size_t count) {
        while (pending_.size() < count && fill()) {}
        const std::string text = take(std::min(count, pending_.size()));
        return {text.begin(), text.end()};
    }

    // The next frame as it came on the wire, both C0 included; bytes before
    // it are dropped.
    Bytes read_frame() {
        for (;;) {
            // In a run of C0 the last one opens the frame: when one frame's closing C0 is still
            // there, C0 C0 01 begins at the second.
            auto start = std::find(pending_.begin(), pending_.end(), 0xC0);
            while (start != pending_.end() && start + 1 != pending_.end() && start[1] == 0xC0) ++start;
            if (start != pending_.end()) {
                const auto end = std::find(start + 1, pending_.end(), 0xC0);
                // A frame still incomplete stays in the buffer and is searched again once more
                // bytes have come.
                if (end != pending_.end()) {
                    Bytes frame(start, end + 1);
                    pending_.erase(pending_.begin(), end + 1);
                    return frame;
                }
            }
            // An empty frame stands for a timeout and equals no expected reply, so the test fails
            // instead of hanging.
            if (!fill()) return {};
        }
    }

    // Whether any byte arrives within `ms` milliseconds.
    bool any_within(int ms) {
        // poll sees just the descriptor, so bytes already read into the buffer have to be counted
        // first.
        if (!pending_.empty()) return true;
        pollfd entry{fd_.get(), POLLIN, 0};
        return ::poll(&entry, 1, ms) > 0;
    }

    // Waits until the port reports a hang-up (the device is gone).
    bool hung_up() {
        for (;;) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, GUARD_MS) <= 0) return false;
            // poll reports these two events without their being asked for.
            if ((entry.revents & (POLLHUP | POLLERR)) != 0) return true;
            std::uint8_t ignored[256];
            // Input still waiting is read and thrown away; otherwise poll would return at once for
            // it over and over.
            if (::read(fd_.get(), ignored, sizeof ignored) <= 0) return true;
        }
    }

private:
    // One wait and one read. The time limit starts again with each call, so a slow but steady line
    // does not run into it. Timeout, end of file and error all give false.
    bool fill() {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, GUARD_MS) <= 0) return false;
        std::uint8_t buffer[4096];
        const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
        if (got <= 0) return false;
        pending_.insert(pending_.end(), buffer, buffer + got);
        return true;
    }

    // The count must not exceed what is buffered; both callers see to that.
    std::string take(std::size_t count) {
        std::string taken(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
        return taken;
    }

    simchip::UniqueFd fd_;
    // Bytes read but not yet handed out. One read can bring several frames, and those after the
    // first wait here for the next call.
    Bytes pending_;
};

// A host past the boot text, its port set up.
struct Connected {
    explicit Connected(const SimulatedChip& chip) : host(chip.device()) {
        host.set_raw_8n1();
        // The text is consumed here, so the next byte on the line belongs to a reply.
        EXPECT_EQ(host.read_until(BOOT_END), BOOT_TEXT);
    }

    // Reads a single frame. Where a request brings several, as a SYNC does, the others stay queued
    // and would be taken for the answer to the next request.
    Bytes ask(const Bytes& frame) {
        host.send(frame);
        return host.read_frame();
    }

    Host host;
};

// Returns a copy, so it can be taken from a temporary flash. The range is not checked and must lie
// inside the flash.
Bytes slice(const std::vector<std::uint8_t>& flash, std::size_t at, std::size_t count) {
    return {flash.begin() + static_cast<std::ptrdiff_t>(at), flash.begin() + static_cast<std::ptrdiff_t>(at + count)};
}

TEST(SimulatedChip, EachSeedGivesItsOwnMacAddressFromTheSameMaker) {
    std::set<std::uint64_t> macs;
    for (std::uint64_t seed = 0; seed < 5000; ++seed) {
        const std::uint64_t mac = simchip::mac_for_seed(seed);
        // The upper 24 of the address's 48 bits name the maker and must stay; the seed may change
        // just the lower 24.
        EXPECT_EQ(mac >> 24, simchip::DEFAULT_MAC >> 24);
        EXPECT_LT(mac, 1ULL << 48);
        macs.insert(mac);
    }
    // Inserting a duplicate leaves the set unchanged, so 5000 entries prove that no two seeds
    // collided.
    EXPECT_EQ(macs.size(), 5000u);
    EXPECT_EQ(simchip::mac_for_seed(0), simchip::DEFAULT_MAC);
}

TEST(SimulatedChip, SlaveIsRawBeforeTheHostSetsItAndAfterAReopen) {
    const SimulatedChip chip;
    // Twice, because the mode must also hold after the first host has closed the port.
    for (int open = 0; open < 2; ++open) {
        Host host(chip.device());
        const termios mode = host.mode();
        // Settings that would spoil binary traffic: ECHO sends input back, ICANON holds bytes
        // until a line ends, and ICRNL turns 0D into 0A.
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(mode.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
        EXPECT_EQ(mode.c_oflag & OPOST, 0u);
        EXPECT_EQ(mode.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
        // CR LF arrive untouched, and each open is a reset that prints them again.
        EXPECT_EQ(host.read_until(BOOT_END), BOOT_TEXT);
    }
    EXPECT_EQ(chip.stats().sessions, 2u);
}

TEST(SimulatedChip, SyncIsAnsweredEightTimesAndOnlyWithTheExactPayload) {
    const SimulatedChip chip;
    Connected line(chip);
    line.host.send(SYNC);
    for (int reply = 0; reply < 8; ++reply) EXPECT_EQ(line.host.read_frame(), SYNC_REPLY) << "reply " << reply;

    // The right length, 36 bytes, but without 07 07 12 20 in front, so it is the content that gets
    // refused.
    Bytes wrong = repeated(0x55, 36);
    // The Value field still holds the word left by the SYNC before. One refusal comes back, not
    // eight.
    EXPECT_EQ(line.ask(command(0x08, wrong)), status_reply(0x08, 0x01, 0x05, 0x20120707));
    EXPECT_EQ(chip.stats().syncs_answered, 1u);
}

TEST(SimulatedChip, ChipDetectRegisterTellsTheChip) {
    {
        const SimulatedChip chip;
        Connected line(chip);
        EXPECT_EQ(line.ask(READ_CHIP_DETECT),
                  (Bytes{0xC0, 0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));
        // A second register, so that a chip answering the same value to any address would fail.
        EXPECT_EQ(line.ask(command(0x0A, words({0x3FF5A004}))),
                  (Bytes{0xC0, 0x01, 0x0A, 0x04, 0x00, 0x58, 0x6E, 0x5A, 0x7E, 0x00, 0x00, 0x00, 0x00, 0xC0}));
    }
    Config s3;
    // The fault replaces the value the register answers with, here 9, which is how a host takes
    // the chip for another model.
    s3.faults.magic = simchip::ESP32S3_MAGIC;
    const SimulatedChip chip(s3);
    Connected line(chip);
    EXPECT_EQ(line.ask(READ_CHIP_DETECT),
              (Bytes{0xC0, 0x01, 0x0A, 0x04, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));
}

TEST(SimulatedChip, SpiOneAnswersTheFlashIdAndAChangeLeftThereFailsTheFlash) {
    const SimulatedChip chip;
    Connected line(chip);
    // A READ_REG's reply: the value in the header, then the status.
    const auto value = [](std::uint32_t v) {
        return Bytes{0xC0, 0x01, 0x0A, 0x04, 0x00, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24), 0x00, 0x00, 0x00, 0x00, 0xC0};
    };
    // The four words are address, value, mask and delay; the full mask replaces the whole
    // register.
    const auto write = [&](std::uint32_t address, std::uint32_t v) { return line.ask(command(0x09, words({address, v, 0xFFFFFFFF, 0}))); };
    const auto read = [&](std::uint32_t address) { return line.ask(command(0x0A, words({address}))); };
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    EXPECT_EQ(read(0x3FF4201C), value(0x80000040));  // USER as the ROM left it
    // Other replies carry the last register read in their Value field.
    const Bytes written = status_reply(0x09, 0x00, 0x00, 0x80000040);
    // The flash id is read by hand from here on: set up the command (9F, the usual read-id opcode)
    // and a length of 23, which is 24 bits less one, then start it through 0x3FF42000.
    EXPECT_EQ(write(0x3FF42024, 0x7000009F), written);
    EXPECT_EQ(write(0x3FF4202C, 23), written);
    EXPECT_EQ(write(0x3FF4201C, 0x90000040), written);
    EXPECT_EQ(write(0x3FF42008, 0x0020A400), written);
    EXPECT_EQ(write(0x3FF42000, 0x00040000), written);
    EXPECT_EQ(read(0x3FF42000), value(0x00040000));  // busy at the first look
    EXPECT_EQ(read(0x3FF42000), value(0));
    // Low byte first the id is C8 40 16, and the last byte gives the size as a power of two: 0x16
    // is 22, and 2^22 is 4 MiB.
    EXPECT_EQ(read(0x3FF42080), value(0x001640C8));  // GigaDevice, 4 MiB
    // Refused because the SPI registers still hold the id command's setup. The same frame is
    // accepted at the end, once they are put back.
    EXPECT_EQ(line.ask(FLASH_BEGIN_BOOTLOADER), status_reply(0x02, 0x01, 0x08, 0x001640C8));
    EXPECT_TRUE(chip.stats().spi1_left_changed);
    // The four setup registers get their earlier values back. The command register is not among
    // them: it already read 0 when the command was done.
    for (const auto& [address, v] : {std::pair{0x3FF4201Cu, 0x80000040u}, {0x3FF42024u, 0x70000000u}, {0x3FF4202Cu, 0xFFu},
                                     {0x3FF42008u, 0x00A0A400u}}) {
        EXPECT_EQ(write(address, v), status_reply(0x09, 0x00, 0x00, 0x001640C8));
    }
    EXPECT_EQ(line.ask(FLASH_BEGIN_BOOTLOADER), status_reply(0x02, 0x00, 0x00, 0x001640C8));
}

TEST(SimulatedChip, AnInPackageFlashAnswersOnlyToItsOwnPinWord) {
    Config pico;
    ASSERT_TRUE(simchip::apply_board("pico", pico));
    // Each pin takes six bits, from the lowest up: 0x0B408446 gives 6, 17, 8, 16 and 11, in the
    // order listed here.
    EXPECT_EQ(pico.silicon.flash_pins, 0x0B408446u);  // CLK 6, Q 17, D 8, CS0 16, HD 11
    const SimulatedChip chip(pico);
    Connected line(chip);
    const auto value = [](std::uint32_t v) {
        return Bytes{0xC0, 0x01, 0x0A, 0x04, 0x00, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24), 0x00, 0x00, 0x00, 0x00, 0xC0};
    };
    // A reply's status and error bytes: its Value is a leftover of the last register read.
    const auto status = [](const Bytes& reply) {
        // Any other length, an empty reply after a timeout included, becomes FF FF and so matches
        // none of the expected pairs.
        return reply.size() == 14 ? std::pair{reply[9], reply[10]} : std::pair<std::uint8_t, std::uint8_t>{0xFF, 0xFF};
    };
    constexpr std::pair<std::uint8_t, std::uint8_t> DONE{0x00, 0x00};
    const auto write = [&](std::uint32_t address, std::uint32_t v) { return line.ask(command(0x09, words({address, v, 0xFFFFFFFF, 0}))); };
    const auto read = [&](std::uint32_t address) { return line.ask(command(0x0A, words({address}))); };
    // The id read through one attach, SPI1 put back as the ROM had it.
    const auto id_through = [&](std::uint32_t pins) {
        // Attaching again in the same session is how the pins are changed; no reset lies between
        // the attempts.
        EXPECT_EQ(status(line.ask(command(0x0D, words({pins, 0})))), DONE);
        EXPECT_EQ(status(write(0x3FF42024, 0x7000009F)), DONE);
        EXPECT_EQ(status(write(0x3FF4202C, 23)), DONE);
        EXPECT_EQ(status(write(0x3FF4201C, 0x90000040)), DONE);
        EXPECT_EQ(status(write(0x3FF42008, 0x0020A400)), DONE);
        EXPECT_EQ(status(write(0x3FF42000, 0x00040000)), DONE);
        EXPECT_EQ(read(0x3FF42000), value(0x00040000));
        EXPECT_EQ(read(0x3FF42000), value(0));
        const Bytes id = read(0x3FF42080);
        // Put back before returning, as changed registers would fail the next FLASH_BEGIN by
        // themselves and hide the effect of the pins.
        for (const auto& [address, v] : {std::pair{0x3FF4201Cu, 0x80000040u}, {0x3FF42024u, 0x70000000u}, {0x3FF4202Cu, 0xFFu},
                                         {0x3FF42008u, 0x00A0A400u}}) {
            EXPECT_EQ(status(write(address, v)), DONE);
        }
        return id;
    };
    // Q and CS0 swapped, the default pins: nothing drives the lines.
    for (const std::uint32_t wrong : {0x0B448406u, 0u}) {
        SCOPED_TRACE(wrong);
        // With nothing answering, the 24 bits read as ones.
        EXPECT_EQ(id_through(wrong), value(0x00FFFFFF));
        EXPECT_EQ(status(line.ask(FLASH_BEGIN_BOOTLOADER)), (std::pair<std::uint8_t, std::uint8_t>{0x01, 0x08}));
    }
    // The right pins work in the session where two wrong words have failed, so a bad attach does
    // no lasting harm.
    EXPECT_EQ(id_through(0x0B408446), value(0x001640C8));
    EXPECT_EQ(status(line.ask(FLASH_BEGIN_BOOTLOADER)), DONE);
}

TEST(SimulatedChip, AnEsp8266AnswersWithTwoStatusBytes) {
    Config esp8266;
    esp8266.faults.magic = simchip::ESP8266_MAGIC;
    const SimulatedChip chip(esp8266);
    Connected line(chip);
    line.host.send(SYNC);
    // The size field is 2 instead of 4, so the frame has 12 bytes where the other chip's has 14.
    EXPECT_EQ(line.host.read_frame(), (Bytes{0xC0, 0x01, 0x08, 0x02, 0x00, 0x07, 0x07, 0x12, 0x20, 0x00, 0x00, 0xC0}));
}

TEST(SimulatedChip, MalformedFramesAreRefusedOrDropped) {
    const SimulatedChip chip;
    Connected line(chip);
    Bytes size_too_big = READ_CHIP_DETECT;
    // Byte 3 is the low byte of the size: it announces 5 bytes while 4 follow.
    size_too_big[3] = 0x05;
    EXPECT_EQ(line.ask(size_too_big), status_reply(0x0A, 0x01, 0x05));
    // As the ROM: a word more is not looked at; an opcode it does not know
    // is refused in a reply that bears the last one it did.
    EXPECT_EQ(line.ask(command(0x0A, words({0x40001000, 0}))), status_reply(0x0A, 0x00, 0x00, 0x00F01D83));
    EXPECT_EQ(line.ask(command(0xD0, {})), status_reply(0x0A, 0x01, 0x05, 0x00F01D83));
    // Two words where this command takes six.
    EXPECT_EQ(line.ask(command(0x0B, words({0, 0x400000}))), status_reply(0x0B, 0x01, 0x05, 0x00F01D83));

    // Dropped without a reply: a bad escape, a reply-direction frame, a runt.
    // The next reply to arrive must then be the one to the valid command after them.
    Bytes bad_escape = READ_CHIP_DETECT;
    // Position 9 is the first data byte, after the C0 and eight header bytes. DB may be followed
    // by DC or DD, not by 00.
    bad_escape.insert(bad_escape.begin() + 9, {0xDB, 0x00});
    Bytes wrong_direction = READ_CHIP_DETECT;
    wrong_direction[1] = 0x01;
    // The last piece is a frame of three bytes, too short for a header.
    line.host.send(bad_escape + wrong_direction + Bytes{0xC0, 0x00, 0x0A, 0x00, 0xC0});
    EXPECT_EQ(line.ask(command(0x09, words({0x3FF00000, 1, 0xFFFFFFFF, 0}))), status_reply(0x09, 0x00, 0x00, 0x00F01D83));
}

TEST(SimulatedChip, FlashWritesNeedSpiAttachThenFlashBegin) {
    const SimulatedChip chip;
    Connected line(chip);
    // No attach yet, so neither data nor a begin is accepted.
    EXPECT_EQ(line.ask(FLASH_DATA_ESCAPED), status_reply(0x03, 0x01, 0x05));
    EXPECT_EQ(line.ask(FLASH_BEGIN_BOOTLOADER), status_reply(0x02, 0x01, 0x05));
    EXPECT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    // Attached, but no download begun: the attach alone does not open the way for data.
    EXPECT_EQ(line.ask(FLASH_DATA_ESCAPED), status_reply(0x03, 0x01, 0x05));
    // One word short of the four FLASH_BEGIN takes.
    EXPECT_EQ(line.ask(command(0x02, words({0x6500, 0x1A, 0x400}))), status_reply(0x02, 0x01, 0x05));
    // The status byte says success; 05 is the code left by the refusal just before.
    EXPECT_EQ(line.ask(FLASH_BEGIN_BOOTLOADER), status_reply(0x02, 0x00, 0x05));
    // 0x1000 + 0x6500 is 0x7500, which touches the sectors from 0x1000 to 0x7000: seven. The
    // refused begins erased nothing.
    EXPECT_EQ(chip.stats().sectors_erased, 7u);
}

TEST(SimulatedChip, FlashDataChecksChecksumSequenceAndBlockSize) {
    const SimulatedChip chip;
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    // Two blocks of 4 bytes for a size of 8, so sequence numbers 0 and 1 are the announced ones.
    ASSERT_EQ(line.ask(flash_begin(8, 2, 4, 0x3000)), ok(0x02));

    EXPECT_EQ(line.ask(flash_data(1, {1, 2, 3, 4})), status_reply(0x03, 0x01, 0x05));  // skips block 0
    // Eight bytes where the begin announced blocks of four. Block 0 is still awaited afterwards.
    EXPECT_EQ(line.ask(flash_data(0, {1, 2, 3, 4, 5, 6, 7, 8})), status_reply(0x03, 0x01, 0x05));
    // Successes of the download commands keep the last error code.
    EXPECT_EQ(line.ask(FLASH_DATA_ESCAPED), status_reply(0x03, 0x00, 0x05));
    // Line feed, carriage return, Ctrl-C and XOFF: bytes a terminal that is not raw would change
    // or swallow.
    EXPECT_EQ(line.ask(flash_data(1, {0x0A, 0x0D, 0x03, 0x13})), status_reply(0x03, 0x00, 0x05));
    // Past the announced blocks, taken: its bytes past the erased size are dropped.
    EXPECT_EQ(line.ask(flash_data(2, {1, 2, 3, 4})), status_reply(0x03, 0x00, 0x05));
    // The last four bytes come from block 2, which was answered with success and yet left the
    // flash erased.
    EXPECT_EQ(slice(chip.flash(), 0x3000, 12), (Bytes{0xC0, 0xDB, 0x00, 0x11, 0x0A, 0x0D, 0x03, 0x13, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The ROM's receive buffer holds 0x1800 bytes: a larger block size is
// refused before anything is erased, raw or compressed.
TEST(SimulatedChip, BlockSizesUpTo0x1800AreTakenLargerOnesRefusedBeforeTheErase) {
    const SimulatedChip chip;
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    // 0x1C00 is over the limit, while the size and block count are consistent, so the block size
    // is what gets refused.
    EXPECT_EQ(line.ask(flash_begin(0x2000, 2, 0x1C00, 0x3000)), status_reply(0x02, 0x01, 0x05));
    EXPECT_EQ(line.ask(command(0x10, words({0x2000, 2, 0x1C00, 0x3000}))), status_reply(0x10, 0x01, 0x05));
    EXPECT_EQ(chip.stats().sectors_erased, 0u);

    Bytes block(0x1800);
    // The pattern repeats after 253 bytes, out of step with pages and sectors, so a misplaced
    // block cannot match. It also contains C0 and DB, which puts the escaping to use.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 13 % 253);
    ASSERT_EQ(line.ask(flash_begin(0x1800, 1, 0x1800, 0x3000)), status_reply(0x02, 0x00, 0x05));
    EXPECT_EQ(line.ask(flash_data(0, block)), status_reply(0x03, 0x00, 0x05));
    EXPECT_EQ(slice(chip.flash(), 0x3000, 0x1800), block);
}

// A zlib stream made here with zlib itself, and its pieces as FLASH_DEFL_DATA.
Bytes zlib_stream(const Bytes& data) {
    // An upper bound for the buffer; compress2 then sets length to the true size, and the vector
    // is cut down to it.
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    Bytes stream(length);
    EXPECT_EQ(compress2(stream.data(), &length, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    stream.resize(length);
    return stream;
}

Bytes defl_data(std::uint32_t seq, const Bytes& piece) {
    // The checksum is taken over the compressed bytes as sent, not over what they inflate to.
    std::uint8_t checksum = 0xEF;
    for (const std::uint8_t byte : piece) checksum ^= byte;
    return command(0x11, words({static_cast<std::uint32_t>(piece.size()), seq, 0, 0}) + piece, checksum);
}

TEST(SimulatedChip, CompressedDownloadInflatesPieceByPieceWithTheRomsRules) {
    const SimulatedChip chip;
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    Bytes content(3000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const Bytes stream = zlib_stream(content);
    // Guards the split at byte 40, which needs a second piece that is not empty.
    ASSERT_GT(stream.size(), 40u);
    const Bytes first(stream.begin(), stream.begin() + 40);
    const Bytes last(stream.begin() + 40, stream.end());  // shorter than the announced 1 KiB, never padded

    // The announced size is the inflated one, here 3000 rounded up to three blocks of 1024; the
    // count of 2 is for the compressed pieces.
    EXPECT_EQ(line.ask(command(0x10, words({3072, 2, 1024, 0x5000}))), ok(0x10));
    EXPECT_EQ(slice(chip.flash(), 0x5000, 4096), repeated(0xFF, 4096));  // erased at the begin
    EXPECT_EQ(line.ask(defl_data(0, first)), ok(0x11));
    EXPECT_EQ(line.ask(defl_data(0, first)), status_reply(0x11, 0x01, 0x05));  // a repeat is refused, not inflated twice
    EXPECT_EQ(line.ask(defl_data(1, last)), status_reply(0x11, 0x00, 0x05));
    EXPECT_EQ(slice(chip.flash(), 0x5000, content.size()), content);
    EXPECT_EQ(chip.stats().compressed_begins, 1u);
    // The sum of the two accepted pieces: the refused repeat is not counted.
    EXPECT_EQ(chip.stats().compressed_bytes, stream.size());

    // A damaged stream, and data past the announced size, do not inflate.
    Bytes damaged = stream;
    // Breaks the first byte of the zlib header, so inflating fails at the start.
    damaged[0] ^= 0xFF;
    EXPECT_EQ(line.ask(command(0x10, words({3072, 1, 1024, 0x7000}))), status_reply(0x10, 0x00, 0x05));
    EXPECT_EQ(line.ask(defl_data(0, damaged)), status_reply(0x11, 0x01, 0x0B));
    // Announces 2048 bytes for a stream that inflates to 3000.
    EXPECT_EQ(line.ask(command(0x10, words({2048, 1, 1024, 0x7000}))), status_reply(0x10, 0x00, 0x0B));
    EXPECT_EQ(line.ask(defl_data(0, stream)), status_reply(0x11, 0x01, 0x0B));
}

// What the chip's own ROM was seen to do, played on the simulated chip: each
// case from a fresh start, SPI attached and a download of three 4-byte
// blocks begun at 0x3000; every exchange's reply byte for byte, then the flash.
TEST(SimulatedChip, FollowsTheRomsOwnRulesForDataBlocks) {
    const Bytes A = {0x11, 0x12, 0x13, 0x14};
    const Bytes B = {0x21, 0x22, 0x23, 0x24};
    const Bytes C = {0x31, 0x32, 0x33, 0x34};
    const Bytes FF = repeated(0xFF, 4);
    const auto damaged = [](std::uint32_t seq, const Bytes& block) {
        Bytes frame = flash_data(seq, block);
        // Index 5 follows the C0, direction, opcode and the two size bytes.
        frame[5] ^= 0x01;  // the checksum byte: nothing there to escape
        return frame;
    };
    const std::string erased_md5 = simchip::md5_hex(repeated(0xFF, 4));
    // The size 0x24 is 36: 32 characters of digest in hex and four status bytes.
    Bytes md5_reply = {0xC0, 0x01, 0x13, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00};
    md5_reply.insert(md5_reply.end(), erased_md5.begin(), erased_md5.end());
    md5_reply.insert(md5_reply.end(), {0x00, 0x00, 0x00, 0x00, 0xC0});
    // In a short reply the status bytes sit where the digest began. Status and code overwrite its
    // first two characters, and the third and fourth show through.
    const std::string md5_tail = erased_md5.substr(2, 2);

    // Replies depend on what came before, so the exchanges of a case hold in this order alone.
    struct Exchange {
        Bytes request;
        Bytes reply;
    };
    struct Case {
        const char* name;
        std::vector<Exchange> exchanges;
        Bytes flash;  // at 0x3000, 12 bytes
    };
    const std::vector<Case> cases = {
        {"a repeat of an accepted block is refused, not written, and changes nothing",
         {{flash_data(0, A), ok(0x03)},
          {flash_data(0, C), status_reply(0x03, 0x01, 0x05)},
          // Success is the status byte: the error byte keeps the last code.
          {flash_data(1, B), status_reply(0x03, 0x00, 0x05)}},
         A + B + FF},
        {"a block ahead of its turn is refused and changes nothing",
         {{flash_data(1, B), status_reply(0x03, 0x01, 0x05)},
          {flash_data(0, A), status_reply(0x03, 0x00, 0x05)},
          {flash_data(1, B), status_reply(0x03, 0x00, 0x05)}},
         A + B + FF},
        {"a damaged block moves the sequence number on, not the write position",
         {{flash_data(0, A), ok(0x03)},
          {damaged(1, B), status_reply(0x03, 0x01, 0x07)},
          {flash_data(1, B), status_reply(0x03, 0x01, 0x05)},
          {flash_data(2, C), status_reply(0x03, 0x00, 0x05)}},
         A + C + FF},
        {"a new FLASH_BEGIN at any moment erases again and starts at 0",
         {{flash_data(0, A), ok(0x03)},
          {damaged(1, B), status_reply(0x03, 0x01, 0x07)},
          {flash_begin(12, 3, 4, 0x3000), status_reply(0x02, 0x00, 0x07)},
          {flash_data(0, A), status_reply(0x03, 0x00, 0x07)},
          {flash_data(1, B), status_reply(0x03, 0x00, 0x07)},
          {flash_data(2, C), status_reply(0x03, 0x00, 0x07)}},
         A + B + C},
        {"the last two status bytes and the Value field are leftovers",
         {{md5_request(0x3000, 4), md5_reply},
          {flash_data(0, A), status_reply(0x03, 0x00, 0x00, 0, md5_tail)},
          {READ_CHIP_DETECT, status_reply(0x0A, 0x00, 0x00, 0x00F01D83, md5_tail)},
          {flash_data(1, B), status_reply(0x03, 0x00, 0x00, 0x00F01D83, md5_tail)},
          {flash_data(1, B), status_reply(0x03, 0x01, 0x05, 0x00F01D83, md5_tail)},
          // The commands that are no download clear the error byte.
          {SPI_ATTACH, status_reply(0x0D, 0x00, 0x00, 0x00F01D83, md5_tail)}},
         A + B + FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case: leftovers and flash from the one before would change the
        // expected bytes.
        const SimulatedChip chip;
        Connected line(chip);
        ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
        ASSERT_EQ(line.ask(flash_begin(12, 3, 4, 0x3000)), ok(0x02));
        for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
            EXPECT_EQ(line.ask(c.exchanges[i].request), c.exchanges[i].reply) << "exchange " << i;
        }
        EXPECT_EQ(slice(chip.flash(), 0x3000, 12), c.flash);
    }
}

// What zlib's inflater gives for each piece of `stream`, in all.
std::vector<std::size_t> inflated_after_each_piece(const Bytes& stream) {
    // Zeroed, which selects zlib's own allocator and gives inflateInit an empty input.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::vector<std::size_t> totals;
    // The output is overwritten in each round, as just the amount matters.
    Bytes out(1 << 20);
    // The step must match the 1024-byte pieces the test sends, or the totals would belong to other
    // pieces.
    for (std::size_t at = 0; at < stream.size(); at += 1024) {
        z.next_in = const_cast<Bytef*>(stream.data() + at);
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(1024, stream.size() - at));
        while (z.avail_in > 0) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            // The end of the stream is not Z_OK either, so the loop stops there as well as on an
            // error.
            if (inflate(&z, Z_NO_FLUSH) != Z_OK) break;
        }
        // total_out counts from the start of the stream, so the entries are running totals.
        totals.push_back(z.total_out);
    }
    inflateEnd(&z);
    return totals;
}

TEST(SimulatedChip, CompressedOutputReachesTheFlashInWholeChunksOf32KiB) {
    // 48 KiB that compress to several pieces: the first chunk is whole after
    // a piece in the middle, the last 16 KiB with the stream's end.
    Bytes content(48 * 1024);
    std::uint32_t state = 5;
    for (auto& byte : content) {
        state = state * 1103515245 + 12345;
        // Four letters carry two bits each, so 48 KiB shrink to roughly 12 KiB: about a dozen
        // pieces. The letter is picked from the upper bits, since the low bits of such a generator
        // repeat quickly.
        byte = static_cast<std::uint8_t>("abcd"[(state >> 16) % 4]);
    }
    const Bytes stream = zlib_stream(content);
    const auto totals = inflated_after_each_piece(stream);
    ASSERT_EQ(totals.back(), content.size());
    // The first piece after which 32 KiB or more have been inflated.
    const auto whole = std::find_if(totals.begin(), totals.end(), [](std::size_t t) { return t >= 32 * 1024; });
    // The test needs pieces both before and after the one that fills the chunk; otherwise the
    // checks below would prove nothing.
    ASSERT_TRUE(whole != totals.begin() && whole + 1 != totals.end()) << "the chunk fills in the middle";
    const auto filled = static_cast<std::uint32_t>(whole - totals.begin());
    const auto piece = [&](std::uint32_t i) {
        // The last piece ends with the stream and can be shorter than 1024 bytes.
        return Bytes(stream.begin() + i * 1024, stream.begin() + std::min<std::size_t>((i + 1) * 1024, stream.size()));
    };

    const SimulatedChip chip;
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    const auto pieces = static_cast<std::uint32_t>(totals.size());
    ASSERT_EQ(line.ask(command(0x10, words({48 * 1024, pieces, 1024, 0x10000}))), ok(0x10));
    for (std::uint32_t i = 0; i < filled; ++i) ASSERT_EQ(line.ask(defl_data(i, piece(i))), ok(0x11)) << i;
    // These pieces were answered with success and yet the flash is blank: a reply to a piece does
    // not mean its bytes are programmed.
    EXPECT_EQ(slice(chip.flash(), 0x10000, 48 * 1024), repeated(0xFF, 48 * 1024)) << "nothing programmed yet";
    ASSERT_EQ(line.ask(defl_data(filled, piece(filled))), ok(0x11));
    EXPECT_EQ(slice(chip.flash(), 0x10000, 32 * 1024), slice(content, 0, 32 * 1024));
    // 0x18000 is 32 KiB past the start. What this piece inflated beyond the first chunk is still
    // held back.
    EXPECT_EQ(slice(chip.flash(), 0x18000, 16 * 1024), repeated(0xFF, 16 * 1024));
    for (std::uint32_t i = filled + 1; i < pieces; ++i) ASSERT_EQ(line.ask(defl_data(i, piece(i))), ok(0x11)) << i;
    EXPECT_EQ(slice(chip.flash(), 0x10000, 48 * 1024), content);

    // A stream abandoned short of its first chunk leaves nothing; a new one
    // from the start writes it all.
    ASSERT_EQ(line.ask(command(0x10, words({48 * 1024, pieces, 1024, 0x20000}))), ok(0x10));
    for (std::uint32_t i = 0; i < filled; ++i) ASSERT_EQ(line.ask(defl_data(i, piece(i))), ok(0x11)) << i;
    // A second begin at the same place drops the partly filled chunk and restarts the sequence at
    // 0.
    ASSERT_EQ(line.ask(command(0x10, words({48 * 1024, pieces, 1024, 0x20000}))), ok(0x10));
    EXPECT_EQ(slice(chip.flash(), 0x20000, 48 * 1024), repeated(0xFF, 48 * 1024));
    for (std::uint32_t i = 0; i < pieces; ++i) ASSERT_EQ(line.ask(defl_data(i, piece(i))), ok(0x11)) << i;
    EXPECT_EQ(slice(chip.flash(), 0x20000, 48 * 1024), content);
}

TEST(SimulatedChip, SyncsSentWhileTheLoaderIsDeafAreAnsweredInOneBurst) {
    const SimulatedChip chip;
    Connected line(chip);
    // Right after the boot text the loader hears nothing yet: three SYNCs
    // wait, then each gets its eight replies, 24 frames one after the other.
    line.host.send(SYNC + SYNC + SYNC);
    // Three SYNCs with eight replies each make 24. They count as three in the statistics, not as
    // 24.
    for (int reply = 0; reply < 24; ++reply) ASSERT_EQ(line.host.read_frame(), SYNC_REPLY) << "reply " << reply;
    EXPECT_EQ(chip.stats().syncs_answered, 3u);
    // After a SYNC, the Value field of other replies holds its word.
    EXPECT_EQ(line.ask(SPI_ATTACH), status_reply(0x0D, 0x00, 0x00, 0x20120707));

    Config deaf;
    // Far longer than the test runs, so the loader stays deaf throughout.
    deaf.timing.deaf_start = std::chrono::hours(1);
    const SimulatedChip deaf_chip(deaf);
    Connected deaf_line(deaf_chip);
    deaf_line.host.send(SYNC);
    // The boot text has been consumed by Connected, so any byte seen here would be an answer.
    EXPECT_FALSE(deaf_line.host.any_within(300)) << "a loader that has just started answers nothing";
    EXPECT_EQ(deaf_chip.stats().syncs_answered, 0u);
}

TEST(SimulatedChip, LoaderWithoutCompressedDownload) {
    Config lacking;
    lacking.faults.lacks_compressed_download = true;
    const SimulatedChip old_loader(lacking);
    Connected line(old_loader);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    EXPECT_EQ(line.ask(command(0x10, words({1024, 1, 1024, 0x5000}))), status_reply(0x10, 0x01, 0x05));
    // The raw download still works after the refusal, which lets a host fall back to it; 05 is the
    // refusal's leftover.
    EXPECT_EQ(line.ask(FLASH_BEGIN_BOOTLOADER), status_reply(0x02, 0x00, 0x05));
}

TEST(SimulatedChip, FlashBehavesLikeNorAndTheReadBackCatchesUnerasedCells) {
    Config config;
    // Neither erased (FF) nor a value that a blank cell could have, so touched and untouched bytes
    // can be told apart.
    config.initial_flash.assign(simchip::FLASH_SIZE, 0x5A);
    const SimulatedChip chip(config);
    Connected line(chip);
    Bytes block;
    for (int i = 0; i < 0x400; ++i) block.push_back(static_cast<std::uint8_t>(i));  // every byte value, 4 times

    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    ASSERT_EQ(line.ask(flash_begin(0x400, 1, 0x400, 0x1000)), ok(0x02));
    EXPECT_EQ(line.ask(flash_data(0, block)), ok(0x03));
    auto flash = chip.flash();
    EXPECT_EQ(slice(flash, 0x1000, 0x400), block);
    EXPECT_EQ(slice(flash, 0x1400, 0xC00), repeated(0xFF, 0xC00));  // the rest of the erased sector
    // The bytes just before and just after the sector 0x1000 to 0x1FFF: the erase must not spill
    // over either edge.
    EXPECT_EQ(flash[0x0FFF], 0x5A);
    EXPECT_EQ(flash[0x2000], 0x5A);

    // Through the loader a block is written once an erase (a repeat is
    // refused): the read-back of cells not erased, on the flash itself.
    Bytes other(block.rbegin(), block.rend());
    EXPECT_EQ(line.ask(flash_data(0, other)), status_reply(0x03, 0x01, 0x05));
    EXPECT_EQ(slice(chip.flash(), 0x1000, 0x400), block);
    simchip::NorFlash nor(config.initial_flash, -1, simchip::FLASH_SIZE);
    // Gives the number of sectors erased: 0x400 bytes lie within one.
    EXPECT_EQ(nor.erase(0x1000, 0x400), 1u);
    EXPECT_TRUE(nor.program(0x1000, block));
    // Programming can clear bits but not set them, so the read-back differs from the data and the
    // call reports failure, though the cells have changed.
    EXPECT_FALSE(nor.program(0x1000, other));
    Bytes anded;
    // Reversed, each byte meets its complement: block[1] is 01 and other[1] is FE. The result is
    // zero throughout.
    for (std::size_t i = 0; i < block.size(); ++i) anded.push_back(block[i] & other[i]);
    EXPECT_EQ(slice({nor.bytes().begin(), nor.bytes().end()}, 0x1000, 0x400), anded);
}

TEST(SimulatedChip, Md5ReplyFormAndTheTwoMebibyteBoundBeforeSetParams) {
    const SimulatedChip chip;
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    // The digest of 4096 bytes of FF, a blank sector; the Md5 test below checks the same value.
    const std::string digest = "6ae59e64850377ee5470c854761551ea";
    Bytes expected = {0xC0, 0x01, 0x13, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00};
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0xC0});
    EXPECT_EQ(line.ask(md5_request(0x1000, 0x1000)), expected);

    // Later replies' last two status bytes: the digest's third and fourth characters.
    EXPECT_EQ(line.ask(md5_request(0x1FF000, 0x2000)), status_reply(0x13, 0x01, 0x09, 0, "e5"));
    EXPECT_EQ(line.ask(flash_begin(0x1000, 4, 0x400, 0x200000)), status_reply(0x02, 0x01, 0x05, 0, "e5"));
    EXPECT_EQ(line.ask(SPI_SET_PARAMS_4MIB), status_reply(0x0B, 0x00, 0x05, 0, "e5"));  // keeps the error byte
    const Bytes reply = line.ask(md5_request(0x1FF000, 0x2000));
    // Two C0, eight header bytes, 32 characters and four status bytes.
    ASSERT_EQ(reply.size(), 46u);
    EXPECT_EQ(Bytes(reply.end() - 5, reply.end()), (Bytes{0x00, 0x00, 0x00, 0x00, 0xC0}));
    // The digest starts at index 9, so 11 and 12 are its third and fourth characters, the
    // leftovers of the next reply.
    const std::string tail(reply.begin() + 11, reply.begin() + 13);
    // The begin refused earlier is accepted now that the size is set. Its error byte is 00 since
    // the digest request cleared it.
    EXPECT_EQ(line.ask(flash_begin(0x1000, 4, 0x400, 0x200000)), status_reply(0x02, 0x00, 0x00, 0, tail));
}

TEST(SimulatedChip, ReopeningIsANewSessionAndTheFlashSurvives) {
    const SimulatedChip chip;
    {
        Connected line(chip);
        ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
        ASSERT_EQ(line.ask(flash_begin(4, 1, 4, 0x3000)), ok(0x02));
        ASSERT_EQ(line.ask(FLASH_DATA_ESCAPED), ok(0x03));
        // The loader no longer listens after this, so the new session below works just because
        // opening resets the chip.
        ASSERT_EQ(line.ask(FLASH_END_RUN), ok(0x04));  // the loader is left
    }
    Connected line(chip);  // its boot text proves the reset
    // Refused with no digest or value left over: the reset cleared the reply buffer too.
    EXPECT_EQ(line.ask(FLASH_DATA_ESCAPED), status_reply(0x03, 0x01, 0x05));  // attach forgotten
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    const Bytes written = {0xC0, 0xDB, 0x00, 0x11};
    const std::string digest = simchip::md5_hex(written);
    const Bytes reply = line.ask(md5_request(0x3000, 4));
    // Compares the digest alone, the 32 characters from index 9 to 40.
    EXPECT_EQ(std::string(reply.begin() + 9, reply.begin() + 41), digest);
    EXPECT_EQ(chip.stats().sessions, 2u);
}

TEST(SimulatedChip, VanishingClosesTheHostsPort) {
    Config config;
    // One block is accepted, and the chip disappears on the next.
    config.faults.vanish_after_blocks = 1;
    const SimulatedChip chip(config);
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    ASSERT_EQ(line.ask(flash_begin(8, 2, 4, 0x3000)), ok(0x02));
    ASSERT_EQ(line.ask(FLASH_DATA_ESCAPED), ok(0x03));
    // send, not ask: no reply is going to come.
    line.host.send(flash_data(1, {1, 2, 3, 4}));
    EXPECT_TRUE(line.host.hung_up());
    // The path is gone too, so a host that looks for the port again does not find it.
    EXPECT_FALSE(std::filesystem::exists(chip.device()));
}

TEST(SimulatedChip, WriteErrorOnABlockAndAStuckBitOnlyTheMd5Shows) {
    Config config;
    // Block 1 is the second one, as the numbers start at 0.
    config.faults.error_status_on_block = 1;
    config.faults.corrupt_flash_at = 0x3001;
    const SimulatedChip chip(config);
    Connected line(chip);
    ASSERT_EQ(line.ask(SPI_ATTACH), ok(0x0D));
    ASSERT_EQ(line.ask(flash_begin(8, 2, 4, 0x3000)), ok(0x02));
    const Bytes first = {0x11, 0x33, 0x55, 0x77};
    const Bytes second = {0x99, 0xBB, 0xDD, 0xFF};
    // Success although a bit at 0x3001 is wrong: the reply does not reveal it.
    EXPECT_EQ(line.ask(flash_data(0, first)), ok(0x03));  // the stuck bit goes unnoticed
    EXPECT_EQ(line.ask(flash_data(1, second)), status_reply(0x03, 0x01, 0x08));
    EXPECT_EQ(slice(chip.flash(), 0x3004, 4), repeated(0xFF, 4));  // that failure wrote nothing
    // Its sequence number is passed: the download starts again.
    EXPECT_EQ(line.ask(flash_data(1, second)), status_reply(0x03, 0x01, 0x05));
    ASSERT_EQ(line.ask(flash_begin(8, 2, 4, 0x3000)), status_reply(0x02, 0x00, 0x05));
    EXPECT_EQ(line.ask(flash_data(0, first)), status_reply(0x03, 0x00, 0x05));
    // The same block passes this time, so the write error strikes once.
    EXPECT_EQ(line.ask(flash_data(1, second)), status_reply(0x03, 0x00, 0x05));

    const Bytes image = first + second;
    Bytes stored = image;
    // The byte at 0x3001 should be 33 and reads 32: its lowest bit is lost in both downloads.
    stored[1] = 0x32;
    EXPECT_EQ(slice(chip.flash(), 0x3000, 8), stored);
    const Bytes reply = line.ask(md5_request(0x3000, 8));
    // The chip digests what the flash holds, not what was sent, and that is what lets a host
    // notice the damage.
    EXPECT_EQ(std::string(reply.begin() + 9, reply.begin() + 41), simchip::md5_hex(stored));
    EXPECT_NE(simchip::md5_hex(stored), simchip::md5_hex(image));
}

TEST(SimulatedChip, NoisyLineChangesOneByteAndPrefixesJunk) {
    Config config;
    // A probability of 1 puts both faults on the reply, so the test does not depend on chance.
    config.faults.corrupt_reply = 1.0;
    config.faults.noise = 1.0;
    config.faults.seed = 7;
    const SimulatedChip chip(config);
    Connected line(chip);
    // send, not ask, because read_frame would drop the junk this test has to see.
    line.host.send(READ_CHIP_DETECT);
    const Bytes good = {0xC0, 0x01, 0x0A, 0x04, 0x00, 0x83, 0x1D, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
    // Stops at the first C0, so the junk must not contain one itself.
    const std::string noise = line.host.read_until("\xC0");
    ASSERT_GE(noise.size(), 2u);  // at least one junk byte, then the frame's C0
    // At most six junk bytes and the C0.
    ASSERT_LE(noise.size(), 7u);
    // Taken by length, not by delimiters, so the comparison does not depend on which byte was
    // changed.
    const Bytes frame = Bytes{0xC0} + line.host.read_bytes(good.size() - 1);
    ASSERT_EQ(frame.size(), good.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < good.size(); ++i) changed += frame[i] != good[i] ? 1 : 0;
    EXPECT_EQ(changed, 1u);
}

TEST(Md5, MatchesTheReferenceDigests) {
    const auto hex = [](std::string_view text) {
        // The length is passed along, so the text needs no terminator and the empty one is hashed
        // as zero bytes.
        return simchip::md5_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    };
    EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // 62 characters leave no room in a 64-byte block for the padding and length, so a second block
    // is needed; the 80 below exceed one block from the start.
    EXPECT_EQ(hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(simchip::md5_hex(repeated(0xFF, 4096)), "6ae59e64850377ee5470c854761551ea");
}

TEST(TimingModel, HelpersFollowTheModel) {
    using namespace std::chrono_literals;
    using namespace simchip::model;
    // Ten bits on the line per byte, with the start and stop bits: 11520 bytes are 115200 bits.
    static_assert(wire_time(11520, 115200) == 1s);
    // 10 / 460800 s is 21701.4 ns, and the fraction is dropped.
    static_assert(wire_time(1, 460800) == 21701ns);
    static_assert(erase_time(0x1000, 0x6500) == 7 * 45ms);        // sectors 0x1000..0x7FFF
    static_assert(erase_time(0x10000, 0x20000) == 2 * 150ms);     // two whole blocks
    // The range 0x8000 to 0x18000 is 64 KiB long but straddles 0x10000, so it contains no aligned
    // 64 KiB block and goes sector by sector.
    static_assert(erase_time(0x8000, 0x10000) == 16 * 45ms);      // no block fits whole
    // From 0x1000 to 0x21000: 15 sectors up to 0x10000, one whole block up to 0x20000, and one
    // sector more.
    static_assert(erase_time(0x1000, 0x20000) == 15 * 45ms + 150ms + 45ms);
    static_assert(erase_time(0x1000, 0) == 0ms);
    static_assert(program_time(0x400) == 2800us);
    static_assert(md5_time(0x100000) == 125ms);
    // The checks above run at compile time, so a wrong value stops the build before this test can
    // run.
    SUCCEED();
}

}  // namespace
