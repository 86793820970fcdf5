/*
 * Turns raw eFuse words, the revision register and the flash id into facts, and those facts into
 * the French lines shown to the user. decode_chip fills a ChipFacts from fixed bit positions, and
 * decode_flash_id fills a FlashFacts by splitting the id into maker, type and capacity code. The
 * text functions and the two size functions then work from those structures alone, so decoding
 * comes first. The functions share nothing but constant tables, and what the words do not tell is
 * left as an empty optional, an empty string or a false flag instead of an error.
 */
#include "flasher/protocol/board_facts.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace esprom {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// All an original ESP32 addresses.
constexpr std::uint64_t ADDRESSABLE_FLASH = 16 * MIB;

// w3
constexpr std::uint32_t DISABLE_APP_CPU = 1u << 0;
constexpr std::uint32_t DISABLE_BT = 1u << 1;
constexpr unsigned PACKAGE_HIGH_BIT = 2;
constexpr unsigned PACKAGE_LOW_BITS = 9;
constexpr std::uint32_t CPU_FREQ_LOW = 1u << 12;
constexpr std::uint32_t CPU_FREQ_RATED = 1u << 13;
constexpr std::uint32_t REV1 = 1u << 15;
// The HD pad field sits in w3, apart from the other four, which are in w5.
constexpr unsigned PAD_HD = 4;
// w5
constexpr unsigned PAD_CLK = 0;
constexpr unsigned PAD_Q = 5;
constexpr unsigned PAD_D = 10;
constexpr unsigned PAD_CS0 = 15;
constexpr std::uint32_t REV2 = 1u << 20;
constexpr unsigned MINOR_AT = 24;
// w0
constexpr unsigned CRYPT_CNT_AT = 20;
constexpr std::uint32_t CRYPT_CNT_MASK = 0x7F;
// w6
constexpr std::uint32_t ABS_DONE_0 = 1u << 4;
constexpr std::uint32_t ABS_DONE_1 = 1u << 5;
// APB_CTRL_DATE
constexpr std::uint32_t DATE_REV3 = 1u << 31;

// Pad fields in the eFuses are five bits wide, one less than the fields of the attach word.
constexpr std::uint32_t PAD_MASK = 0x1F;
constexpr unsigned DEFAULT_CLK = 6, DEFAULT_Q = 7, DEFAULT_D = 8, DEFAULT_HD = 9, DEFAULT_CS = 11;
// The SPI_ATTACH pin word as the ROM reads it: six bits a pin.
constexpr std::uint32_t PIN_FIELD = 0x3F;
constexpr unsigned CLK_AT = 0, Q_AT = 6, D_AT = 12, CS_AT = 18, HD_AT = 24;

// What a package code stands for: one name for majors 0 to 2, another from major 3. The code is
// the index into the table, so the order of the entries must not change.
struct Package {
    const char* before_v3;
    const char* from_v3;
    std::uint64_t flash_inside;  // the flash the package holds; 0: none, the board's own
};

// By package code; nullptr where the code names no part.
constexpr std::array<Package, 8> PACKAGES = {{
    {"ESP32-D0WDQ6", "ESP32-D0WDQ6-V3", 0},
    {"ESP32-D0WD", "ESP32-D0WD-V3", 0},
    {"ESP32-D2WD", "ESP32-D2WD", 2 * MIB},
    {nullptr, nullptr, 0},
    {"ESP32-PICO-D2", "ESP32-U4WDH", 4 * MIB},
    {"ESP32-PICO-D4", "ESP32-PICO-V3", 4 * MIB},
    {"ESP32-PICO-V3-02", "ESP32-PICO-V3-02", 8 * MIB},
    {"ESP32-D0WDR2-V3", "ESP32-D0WDR2-V3", 0},
}};

struct Maker {
    std::uint8_t code;
    const char* name;
};

constexpr std::array<Maker, 17> MAKERS = {{
    {0xC8, "GigaDevice"}, {0xEF, "Winbond"},  {0x20, "XMC ou Micron"}, {0x0B, "XTX"},         {0x68, "Boya"},
    {0x5E, "Zbit"},       {0xC2, "Macronix"}, {0x9D, "ISSI"},          {0x85, "Puya"},        {0xA1, "Fudan"},
    {0x1C, "EON"},        {0x1F, "Adesto"},   {0x01, "Spansion"},      {0xBF, "SST"},         {0x8C, "ESMT"},
    {0xBA, "Zetta"},      {0xF8, "Fidelix"},
}};

constexpr std::uint8_t MACRONIX = 0xC2;
constexpr std::uint8_t MACRONIX_1V8_TYPE = 0x25;
constexpr std::uint8_t SPANSION = 0x01;
constexpr std::uint8_t SPANSION_ODD_TYPE = 0x02;
constexpr std::uint8_t SST = 0xBF;
constexpr std::uint8_t ADESTO = 0x1F;
constexpr std::uint8_t CONTINUATION = 0x7F;

// Bytes the flash holds, from the three bytes of its id; nothing when the code fits no rule. The
// code is usually the power of two itself, 0x16 giving 1 << 22, or 4 MiB. The makers' exceptions
// come first because some of their codes fall in the general ranges too.
std::optional<std::uint64_t> capacity_of(std::uint8_t maker, std::uint8_t type, std::uint8_t code) {
    // For these first bytes the third one is not read as a capacity, even when it falls in a range
    // accepted below.
    if (maker == SST || maker == ADESTO || maker == CONTINUATION) return std::nullopt;
    // Here the code runs 0x20 above the power of two: 0x38 gives 1 << 24, 16 MiB.
    if (maker == MACRONIX && type == MACRONIX_1V8_TYPE && code >= 0x34 && code <= 0x3A) return std::uint64_t{1} << (code - 0x20);
    if (maker == MACRONIX && (code == 0x1A || code == 0x1B)) return std::uint64_t{64} * MIB << (code - 0x1A);
    // One power higher than the general rule, so it must be tested before it: 0x15 gives 1 << 22,
    // 4 MiB, where the general rule would give 2 MiB.
    if (maker == SPANSION && type == SPANSION_ODD_TYPE && code >= 0x11 && code <= 0x1A) return std::uint64_t{1} << (code + 1);
    if (code >= 0x10 && code <= 0x19) return std::uint64_t{1} << code;
    // From 0x20 the codes carry on after 0x19 (32 MiB): 0x20 gives 1 << 26, 64 MiB, and 0x22 gives
    // 256 MiB.
    if (code >= 0x20 && code <= 0x22) return std::uint64_t{1} << (code - 6);
    return std::nullopt;
}

}  // namespace

// Whole MiB are shown as such, anything else in KiB rounded up: 1.5 MiB gives "1536 Kio", and a
// single byte gives "1 Kio".
std::string flash_size_text(std::uint64_t bytes) {
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " Mio";
    return std::to_string((bytes + KIB - 1) / KIB) + " Kio";
}

namespace {

// Codes 8 to 15 lie past the table and code 3 has no name: both end in the generic text, which
// keeps the code so that the user can report it.
std::string model_of(unsigned package, unsigned major, unsigned cores) {
    if (package < PACKAGES.size() && PACKAGES[package].before_v3 != nullptr) {
        if (major >= 3) return PACKAGES[package].from_v3;
        // The single-core part of the D0WD family.
        if (package == 1 && cores == 1) return "ESP32-S0WD";
        return PACKAGES[package].before_v3;
    }
    return "ESP32 (boîtier de code " + std::to_string(package) + ")";
}

// The major counts the revision bits set in a row, stopping at the first clear one. With REV1 and
// DATE_REV3 set but REV2 clear, the major is 1 and known is false.
Revision revision_of(const EfuseWords& w, std::uint32_t date) {
    const bool rev1 = (w[3] & REV1) != 0;
    const bool rev2 = (w[5] & REV2) != 0;
    const bool rev3 = (date & DATE_REV3) != 0;
    Revision revision;
    revision.major = !rev1 ? 0 : !rev2 ? 1 : !rev3 ? 2 : 3;
    revision.minor = (w[5] >> MINOR_AT) & 3;
    // Each bit is only meaningful when the one before is set.
    revision.known = (rev1 || !rev2) && (rev2 || !rev3);
    return revision;
}

// Nothing when all five fields are zero, which attach_flash takes as the default pins. As soon as
// one field is set, a zero in another means that pin's default, so pin 0 itself cannot be
// expressed.
std::optional<std::uint32_t> pins_of(const EfuseWords& w) {
    const unsigned clk = (w[5] >> PAD_CLK) & PAD_MASK;
    const unsigned q = (w[5] >> PAD_Q) & PAD_MASK;
    const unsigned d = (w[5] >> PAD_D) & PAD_MASK;
    const unsigned cs = (w[5] >> PAD_CS0) & PAD_MASK;
    const unsigned hd = (w[3] >> PAD_HD) & PAD_MASK;
    if ((clk | q | d | cs | hd) == 0) return std::nullopt;
    const auto or_default = [](unsigned pin, unsigned fallback) { return pin != 0 ? pin : fallback; };
    return attach_word(or_default(clk, DEFAULT_CLK), or_default(q, DEFAULT_Q), or_default(d, DEFAULT_D),
                       or_default(hd, DEFAULT_HD), or_default(cs, DEFAULT_CS));
}

}  // namespace

std::string Revision::text() const {
    std::string text = "v";
    text += std::to_string(major);
    text += '.';
    text += std::to_string(minor);
    return text;
}

// Works from the lowest bit up, hence the right shifts; 0x8C is the polynomial 0x31 with its bits
// reversed.
std::uint8_t mac_crc(const std::array<std::uint8_t, 6>& mac) {
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : mac) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

// The first two bytes are the low half of word2, and the casts drop the CRC above them. With word1
// 0x86123456 and a low half of 0x94E6, the result reads 94:e6:86:12:34:56.
std::array<std::uint8_t, 6> mac_bytes(std::uint32_t word1, std::uint32_t word2) {
    return {static_cast<std::uint8_t>(word2 >> 8), static_cast<std::uint8_t>(word2), static_cast<std::uint8_t>(word1 >> 24),
            static_cast<std::uint8_t>(word1 >> 16), static_cast<std::uint8_t>(word1 >> 8), static_cast<std::uint8_t>(word1)};
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text.data();
}

// Each pin is masked to its six bits, so a number too large cannot spill into its neighbour's
// field.
std::uint32_t attach_word(unsigned clk, unsigned q, unsigned d, unsigned hd, unsigned cs) {
    return (hd & PIN_FIELD) << HD_AT | (cs & PIN_FIELD) << CS_AT | (d & PIN_FIELD) << D_AT | (q & PIN_FIELD) << Q_AT |
           (clk & PIN_FIELD) << CLK_AT;
}

ChipFacts decode_chip(const EfuseWords& w, std::uint32_t apb_ctrl_date) {
    ChipFacts chip;
    // The code's low three bits are bits 9 to 11 of w3 and its fourth is bit 2: low bits 1 with
    // bit 2 set give code 9.
    chip.package = ((w[3] >> PACKAGE_LOW_BITS) & 7) | ((w[3] >> PACKAGE_HIGH_BIT) & 1) << 3;
    chip.revision = revision_of(w, apb_ctrl_date);
    chip.cores = (w[3] & DISABLE_APP_CPU) != 0 ? 1 : 2;
    chip.bluetooth = (w[3] & DISABLE_BT) == 0;
    // The lower speed counts only when both bits are set; CPU_FREQ_LOW without CPU_FREQ_RATED
    // leaves 240.
    chip.max_mhz = (w[3] & CPU_FREQ_RATED) != 0 && (w[3] & CPU_FREQ_LOW) != 0 ? 160 : 240;
    // Needs the package, revision and cores decoded above.
    chip.model = model_of(chip.package, chip.revision.major, chip.cores);
    const auto mac = mac_bytes(w[1], w[2]);
    chip.mac = mac_text(mac);
    // The stored CRC is the byte of w2 just above the two MAC bytes. A mismatch refuses nothing
    // here: chip_notes turns it into a warning.
    chip.mac_checked = mac_crc(mac) == ((w[2] >> 16) & 0xFF);
    chip.flash_pins = pins_of(w);
    // Narrower than package_flash: code 2 also holds flash but is left out, so attach_flash does
    // not try IN_PACKAGE_FLASH_PINS for it.
    chip.flash_in_package = chip.package >= 4 && chip.package <= 6;
    if (chip.package < PACKAGES.size() && PACKAGES[chip.package].flash_inside != 0) {
        chip.package_flash = PACKAGES[chip.package].flash_inside;
    }
    // An eFuse bit can only go from 0 to 1, so each further bit burned flips the state: 0b0000011
    // counts 2, not encrypted, and 0b0000111 counts 3, encrypted.
    chip.flash_crypt_count = static_cast<unsigned>(std::popcount((w[0] >> CRYPT_CNT_AT) & CRYPT_CNT_MASK));
    chip.encrypted = chip.flash_crypt_count % 2 == 1;
    chip.secure_boot_v1 = (w[6] & ABS_DONE_0) != 0;
    chip.secure_boot_v2 = (w[6] & ABS_DONE_1) != 0;
    return chip;
}

std::string FlashFacts::id_text() const {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%02X%02X%02X", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF);
    return text.data();
}

// The top byte of the word is dropped. 0x1640C8 splits into maker 0xC8, type 0x40 and code 0x16:
// GigaDevice, 4 MiB.
FlashFacts decode_flash_id(std::uint32_t w0) {
    FlashFacts flash;
    flash.id = w0 & 0xFFFFFF;
    flash.answered = flash.id != 0xFFFFFF && flash.id != 0;
    // All ones or all zeros is what idle lines read as, so no maker or capacity is drawn from it.
    if (!flash.answered) return flash;
    const auto maker = static_cast<std::uint8_t>(flash.id);
    const auto type = static_cast<std::uint8_t>(flash.id >> 8);
    const auto code = static_cast<std::uint8_t>(flash.id >> 16);
    const auto known = std::find_if(MAKERS.begin(), MAKERS.end(), [&](const Maker& m) { return m.code == maker; });
    if (known != MAKERS.end()) flash.maker = known->name;
    flash.capacity = capacity_of(maker, type, code);
    // capacity and size are set together or not at all, which flash_line relies on. A 32 MiB flash
    // keeps its capacity of 32 MiB and gets a size of 16 MiB.
    if (flash.capacity) flash.size = std::min(*flash.capacity, ADDRESSABLE_FLASH);
    return flash;
}

std::string chip_line(const ChipFacts& chip) {
    const std::string cores = chip.cores == 1 ? "1 cœur" : std::to_string(chip.cores) + " cœurs";
    return "Puce détectée : " + chip.model + ", révision " + chip.revision.text() + " (" + cores + ", " +
           std::to_string(chip.max_mhz) + " MHz, " + (chip.bluetooth ? "Wi-Fi et Bluetooth" : "Wi-Fi") + "), adresse MAC " +
           chip.mac;
}

std::string chip_notes(const ChipFacts& chip) {
    std::string notes;
    // The newline goes between lines only, never at the end: identify() cuts the text there and
    // shows each line as a step.
    const auto add = [&](const std::string& line) { notes += (notes.empty() ? "" : "\n") + line; };
    if (!chip.mac_checked) {
        add("Attention : l'adresse MAC lue ne correspond pas à sa somme de contrôle dans les eFuses (lecture abîmée ou "
            "eFuses endommagés).");
    }
    if (!chip.revision.known) {
        add("Attention : les bits de révision de la puce forment une combinaison inconnue ; la révision " +
            chip.revision.text() + " est retenue.");
    }
    std::string security;
    if (chip.encrypted) security = "chiffrement de la mémoire flash activé";
    // When both bits are set, the line names V2 alone.
    if (chip.secure_boot_v1 || chip.secure_boot_v2) {
        security += std::string(security.empty() ? "" : ", ") + "démarrage sécurisé (secure boot " +
                    (chip.secure_boot_v2 ? "V2" : "V1") + ") activé";
    }
    if (!security.empty()) add("Sécurité de la carte : " + security + ".");
    return notes;
}

std::string flash_line(const FlashFacts& flash, const ChipFacts& chip, std::uint64_t assumed) {
    const std::string unread = !flash.answered ? "identifiant illisible (" + flash.id_text() + ")"
                                               : "taille inconnue (" + (flash.maker.empty() ? "" : flash.maker + ", ") +
                                                     "identifiant " + flash.id_text() + ")";
    // Without a size from the id, the package's flash is named before the assumed size is.
    if (!flash.answered || !flash.size) {
        if (chip.package_flash) {
            return "Mémoire flash : " + unread + " : " + flash_size_text(*chip.package_flash) +
                   ", la mémoire que contient le boîtier " + chip.model + ".";
        }
        return "Mémoire flash : " + unread + " : la taille de la mémoire de la carte n'a pas pu être lue ; écriture "
               "comme d'habitude, pour une mémoire de " + flash_size_text(assumed) + ".";
    }
    const std::string maker = flash.maker.empty() ? "fabricant inconnu, identifiant " + flash.id_text() : flash.maker;
    // Past the return above, size is set, and so capacity is too; both can be dereferenced.
    std::string line = "Mémoire flash : " + flash_size_text(*flash.capacity) + " (" + maker + ")";
    if (*flash.capacity > *flash.size) line += ", dont " + flash_size_text(*flash.size) + " utilisables par l'ESP32";
    return line;
}

// Always gives a number, since SPI_SET_PARAMS needs one; a size read from the id wins over the
// package's.
std::uint64_t board_flash_size(const FlashFacts& flash, const ChipFacts& chip, std::uint64_t assumed) {
    if (flash.answered && flash.size) return *flash.size;
    return chip.package_flash.value_or(assumed);
}

// Same order as board_flash_size but without the assumed size, so that a guess is not passed off
// as a fact about the board.
std::optional<std::uint64_t> known_flash_size(const FlashFacts& flash, const ChipFacts& chip) {
    if (flash.answered && flash.size) return flash.size;
    return chip.package_flash;
}

}  // namespace esprom
