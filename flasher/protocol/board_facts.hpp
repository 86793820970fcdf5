// What the words read from an original ESP32 say about its board: the chip's
// model, revision, cores and MAC address, where its flash is wired, its
// security state, and the flash's size and maker from its JEDEC id. Pure
// decoding: words in, facts out; the lines the user reads from the facts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace esprom {

// eFuse BLOCK0, read words w0..w6.
using EfuseWords = std::array<std::uint32_t, 7>;

struct Revision {
    unsigned major = 0;
    unsigned minor = 0;
    // False when the revision bits form a combination outside the known
    // ones: the lower major it gives is kept.
    bool known = true;

    unsigned full() const { return major * 100 + minor; }
    // "v3.1"
    std::string text() const;
};

struct ChipFacts {
    unsigned package = 0;       // the eFuse package code, 0..15
    std::string model;          // "ESP32-D0WD-V3"; "ESP32 (boîtier de code 9)" when unknown
    Revision revision;
    unsigned cores = 2;
    bool bluetooth = true;
    unsigned max_mhz = 240;
    std::string mac;            // "94:e6:86:12:34:56"
    bool mac_checked = true;    // its CRC in the eFuses matches
    // The SPI_ATTACH word of the flash pins the eFuses set (in-package
    // flash); nothing when they keep the default pins.
    std::optional<std::uint32_t> flash_pins;
    // The package holds the flash (U4WDH, PICO-D4, PICO-V3...): when its
    // eFuses give no pins, the layout such parts are reported to use is
    // worth a try.
    bool flash_in_package = false;
    // The flash the package holds (D2WD, U4WDH, PICO-D4, PICO-V3-02): its
    // size is the package's, whatever its id says.
    std::optional<std::uint64_t> package_flash;
    unsigned flash_crypt_count = 0;  // bits set in FLASH_CRYPT_CNT
    bool encrypted = false;          // an odd count
    bool secure_boot_v1 = false;
    bool secure_boot_v2 = false;
};

ChipFacts decode_chip(const EfuseWords& words, std::uint32_t apb_ctrl_date);

// CRC-8 of the six MAC bytes as the eFuses keep it (reflected 0x8C, init 0).
std::uint8_t mac_crc(const std::array<std::uint8_t, 6>& mac);

// The six MAC bytes of w1 and w2, in display order.
std::array<std::uint8_t, 6> mac_bytes(std::uint32_t word1, std::uint32_t word2);

// "94:e6:86:12:34:56"
std::string mac_text(const std::array<std::uint8_t, 6>& mac);

struct FlashFacts {
    std::uint32_t id = 0;   // the 24 bits RDID read: maker in bits 7-0, type, capacity in bits 23-16
    bool answered = false;  // something drove the lines: not FFFFFF nor 000000
    std::optional<std::uint64_t> capacity;  // the chip's bytes, when its id tells
    std::optional<std::uint64_t> size;      // what the ESP32 uses of it: at most 16 MiB
    std::string maker;      // "GigaDevice"; empty when unknown

    // "C84016": the bytes in the order the flash sends them.
    std::string id_text() const;
};

FlashFacts decode_flash_id(std::uint32_t w0);

// "4 Mio", "512 Kio".
std::string flash_size_text(std::uint64_t bytes);

// The flash pins reported on in-package parts: CLK 6, Q 17, D 8, HD 11, CS 16.
inline constexpr std::uint32_t IN_PACKAGE_FLASH_PINS = 0x0B408446;

// The SPI_ATTACH word of five pins: CLK in bits 5-0, Q 11-6, D 17-12, CS0
// 23-18, HD 29-24.
std::uint32_t attach_word(unsigned clk, unsigned q, unsigned d, unsigned hd, unsigned cs);

// "Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et
// Bluetooth), adresse MAC 94:e6:86:12:34:56"
std::string chip_line(const ChipFacts& chip);
// The warning lines of a chip: a MAC whose CRC does not match, unknown
// revision bits, its security state. Empty when there is nothing to say.
std::string chip_notes(const ChipFacts& chip);
// "Mémoire flash : 4 Mio (GigaDevice)"; when the id gives no size, the size
// of the flash the package holds, or else that the board's memory size could
// not be read and that the writing goes on for `assumed` bytes.
std::string flash_line(const FlashFacts& flash, const ChipFacts& chip, std::uint64_t assumed);

// The flash size the board is written for: its id's, else its package's,
// else `assumed`.
std::uint64_t board_flash_size(const FlashFacts& flash, const ChipFacts& chip, std::uint64_t assumed);

// The board's flash size as far as it is known (its id's, else its
// package's): what the files are checked against.
std::optional<std::uint64_t> known_flash_size(const FlashFacts& flash, const ChipFacts& chip);

}  // namespace esprom
