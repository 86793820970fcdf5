// The named boards of the simulator, for sim-chip --board and the demos.
#include "simulated_chip.hpp"

#include <array>
#include <functional>

namespace simchip {
namespace {

constexpr std::uint32_t MIB = 1024 * 1024;

struct Named {
    const char* name;
    std::function<void(Config&)> set;
};

const std::array<Named, 12> BOARDS = {{
    {"esp32", [](Config&) {}},
    // An ESP32-D0WDQ6 v1.0 on a WROOM module with an XMC flash.
    {"v1",
     [](Config& config) {
         config.silicon.efuse = {0, 0, 0, 0x00008000, 0x00000036, 0x00000000, 0};
         config.silicon.apb_ctrl_date = 0x16042000;
         config.silicon.flash_id = 0x164020;
     }},
    // An ESP32-PICO-D4 v1.0: its flash inside the package, on the pins its
    // eFuses give (CLK 6, Q 17, D 8, HD 11, CS 16).
    {"pico",
     [](Config& config) {
         config.silicon.efuse = {0, 0, 0, 0x00008AB0, 0x00000036, 0x00082226, 0};
         config.silicon.apb_ctrl_date = 0x16042000;
         config.silicon.flash_pins = attach_word_of({.clk = 6, .q = 17, .d = 8, .cs = 16, .hd = 11});
     }},
    {"2mb", [](Config& config) { config.flash_size = 2 * MIB; }},
    {"16mb",
     [](Config& config) {
         config.flash_size = 16 * MIB;
         config.silicon.flash_id = 0x1840EF;  // Winbond
     }},
    // Flash encryption on in release mode: FLASH_CRYPT_CNT 1, its write
    // protection, the download-mode encryption disabled.
    {"encrypted",
     [](Config& config) {
         config.silicon.efuse[0] = 0x00100004;
         config.silicon.efuse[5] |= 0xF0000000;
         config.silicon.efuse[6] = 0x00000380;
     }},
    // Secure boot V2 (ABS_DONE_1).
    {"secure-boot", [](Config& config) { config.silicon.efuse[6] = 0x00000020; }},
    // A flash whose id reads FFFFFF, though it is written and read as usual.
    {"no-flash-id", [](Config& config) { config.silicon.flash_id = 0xFFFFFF; }},
    // A 26 MHz crystal: the boot text comes at 74880 bauds.
    {"26mhz", [](Config& config) { config.board.crystal_26mhz = true; }},
    // GPIO15 strapped low: the ROM says nothing when it starts.
    {"silent-boot", [](Config& config) { config.board.silent_boot = true; }},
    // BOOT held down (or a jumper on GPIO0): the flashing works, the restart
    // at the end finds the loader again.
    {"boot-held", [](Config& config) { config.board.boot_held = true; }},
    // A USB adapter whose latency timer holds every reply 16 ms (its default
    // on some adapters): one such wait per command and per data block.
    {"latence-16ms", [](Config& config) { config.board.adapter_latency = std::chrono::milliseconds{16}; }},
}};

}  // namespace

bool apply_board(std::string_view name, Config& config) {
    for (const Named& board : BOARDS) {
        if (name == board.name) {
            board.set(config);
            return true;
        }
    }
    return false;
}

std::string board_names() {
    std::string names;
    for (const Named& board : BOARDS) names += std::string(names.empty() ? "" : ", ") + board.name;
    return names;
}

}  // namespace simchip
