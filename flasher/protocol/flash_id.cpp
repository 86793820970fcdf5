// The flash's JEDEC id (command 9F), read with the ROM's register commands:
// a user command set up in SPI1, started, waited for, its answer read from
// W0, and every SPI1 register it touched put back as it was, since the ROM's
// own flash commands depend on them.
#include "flasher/protocol/stages.hpp"

#include "flasher/protocol/registers.hpp"

namespace esprom {
namespace {

using namespace stage;

constexpr std::uint32_t CMD_USR = 1u << 18;
// USER2: an 8-bit command, 9F.
constexpr std::uint32_t RDID_COMMAND = 0x7000009F;
// MISO_DLEN: 24 bits read.
constexpr std::uint32_t RDID_BITS = 24 - 1;
// USER: command and MISO phases only (address, dummy, MOSI, high parts, SIO
// and full duplex cleared), the timing bits kept.
constexpr std::uint32_t USER_KEPT = 0x04FEFFFE;
constexpr std::uint32_t USER_COMMAND_AND_MISO = 0x90000000;
// CTRL: the dual and quad read phases, cleared so that MISO is one line.
constexpr std::uint32_t CTRL_MULTI_LINE_READ = 0x01904000;
constexpr int DONE_POLLS = 10;
constexpr std::uint32_t NOTHING_READ = 0xFFFFFF;

const std::string READING = "Lecture de l'identifiant de la mémoire flash";
constexpr std::array<std::uint32_t, 5> SAVED = {reg::SPI1_USER, reg::SPI1_USER2, reg::SPI1_MISO_DLEN, reg::SPI1_CTRL,
                                                reg::SPI1_W0};

struct Saved {
    std::uint32_t address;
    std::uint32_t value;
};

}  // namespace

std::uint32_t Session::read_flash_id() {
    if ((read_register(reg::SPI1_CMD, READING) & CMD_USR) != 0) {
        trace_.event("SPI1 busy: flash id not read");
        return NOTHING_READ;
    }
    // What is put back must be what was there: read until it reads the same twice.
    const std::vector<std::uint32_t> before = read_registers_agreed(SAVED, READING);
    const std::vector<Saved> saved = {{reg::SPI1_USER, before[0]},
                                      {reg::SPI1_USER2, before[1]},
                                      {reg::SPI1_MISO_DLEN, before[2]},
                                      {reg::SPI1_CTRL, before[3]},
                                      {reg::SPI1_W0, before[4]}};
    const std::uint32_t user = saved[0].value;
    const std::uint32_t ctrl = saved[3].value;
    std::vector<Saved> changed;
    // Each register is put back once it has been written, whatever happens after.
    const auto restore = [&] {
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) write_register(it->address, it->value, READING);
    };
    const auto set = [&](std::uint32_t address, std::uint32_t value) {
        for (const Saved& before : saved) {
            if (before.address == address) changed.push_back(before);
        }
        write_register(address, value, READING);
    };
    std::uint32_t id = NOTHING_READ;
    try {
        set(reg::SPI1_USER2, RDID_COMMAND);
        set(reg::SPI1_MISO_DLEN, RDID_BITS);
        set(reg::SPI1_W0, 0);
        set(reg::SPI1_USER, (user & USER_KEPT) | USER_COMMAND_AND_MISO);
        if ((ctrl & CTRL_MULTI_LINE_READ) != 0) set(reg::SPI1_CTRL, ctrl & ~CTRL_MULTI_LINE_READ);
        write_register(reg::SPI1_CMD, CMD_USR, READING);
        bool done = false;
        for (int poll = 0; poll < DONE_POLLS && !done; ++poll) done = (read_register(reg::SPI1_CMD, READING) & CMD_USR) == 0;
        if (done) id = read_registers_agreed(std::span(&reg::SPI1_W0, 1), READING).front() & 0xFFFFFF;
        else trace_.event("SPI1 command not finished: flash id not read");
    } catch (const FlashError&) {
        try {
            restore();
        } catch (const FlashError&) {
            // The line failed: the reconnection resets the chip, and its registers with it.
        }
        throw;
    }
    restore();
    return id;
}

}  // namespace esprom
