// The emulated ESP32 that runs the chip's own ROM (qemu-system-xtensa and the
// ROM images of its folder), started for one test: its flash and eFuses in
// files of a fresh folder, its UART on a pseudo-terminal, stopped and its
// files removed with the object.
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rommachine {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t MIB = 1024 * 1024;

// The eFuse BLOCK0 read words w0..w6 (BLOCK1 to 3 stay zero).
using Block0 = std::array<std::uint32_t, 7>;

// An ESP32-D0WD-V3 of revision v3.1, MAC a1:b2:1e:2d:3c:4b with its CRC.
inline constexpr Block0 D0WD_V3 = {0x00000000, 0x1E2D3C4B, 0x0008A1B2, 0x0000A200, 0x00000000, 0x01100000, 0x00000000};

// How the chip starts: in its ROM loader, or booting from its flash.
enum class Strap : unsigned { download = 0x0F, flash_boot = 0x12 };

struct MachineSetup {
    Bytes flash = Bytes(4 * MIB, 0xFF);  // 2, 4, 8 or 16 MiB: the size chooses the flash model
    Block0 efuse = D0WD_V3;
    Strap strap = Strap::download;
};

// The machine's folder: the build's ROM_MACHINE_DIR, or nothing when it is not
// there (the tests that need it are then skipped).
std::optional<std::filesystem::path> machine_folder();

class RomMachine {
public:
    // Starts the machine; in download mode, returns once its UART's
    // pseudo-terminal is known (the ROM answers SYNC a little later).
    explicit RomMachine(const MachineSetup& setup);
    ~RomMachine();
    RomMachine(const RomMachine&) = delete;
    RomMachine& operator=(const RomMachine&) = delete;

    // The pseudo-terminal of the chip's UART0 (download mode).
    const std::string& port() const { return port_; }

    // Stops the machine (once) and gives its flash as it left it.
    Bytes stop_and_read_flash();

    // Flash boot: what the chip printed once it holds `text`, or all it
    // printed within `guard` when it never does.
    std::string serial_output_once_it_holds(const std::string& text,
                                            std::chrono::milliseconds guard = std::chrono::seconds(30));

private:
    void stop();

    testsupport::TempDir dir_;
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace rommachine
