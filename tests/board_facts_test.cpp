// The decoding of what is read of a board, as tables of words to facts.
#include "flasher/protocol/board_facts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using esprom::EfuseWords;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint32_t V3_DATE = 0x80000000;
constexpr std::uint32_t OLD_DATE = 0x16042000;

}  // namespace

TEST(BoardFacts, ChipWordsDecodeToModelRevisionAndState) {
    struct Case {
        const char* name;
        EfuseWords words;
        std::uint32_t date;
        std::string model;
        std::string revision;
        bool revision_known;
        unsigned cores;
        bool bluetooth;
        unsigned mhz;
        std::string mac;
        bool mac_checked;
        std::optional<std::uint32_t> pins;
        bool encrypted;
        bool secure_boot_v1;
        bool secure_boot_v2;
    };
    const std::vector<Case> cases = {
        {"worked example 5.1", {0, 0x86123456, 0x00EE94E6, 0x0000A200, 0x00000C32, 0x01100000, 0}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "94:e6:86:12:34:56", true, std::nullopt, false, false, false},
        {"worked example 5.2", {0, 0xA4211598, 0x002430AE, 0x00008000, 0x00000036, 0, 0}, OLD_DATE,
         "ESP32-D0WDQ6", "v1.0", true, 2, true, 240, "30:ae:a4:21:15:98", true, std::nullopt, false, false, false},
        {"D0WDQ6 v3.0", {0, 0x7E5A6E58, 0x00E294B9, 0x00008000, 0, 0x00100000, 0}, V3_DATE,
         "ESP32-D0WDQ6-V3", "v3.0", true, 2, true, 240, "94:b9:7e:5a:6e:58", true, std::nullopt, false, false, false},
        {"v1.1", {0, 0, 0, 0x00008200, 0, 0x01000000, 0}, OLD_DATE,
         "ESP32-D0WD", "v1.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"v2.0", {0, 0, 0, 0x00008200, 0, 0x00100000, 0}, OLD_DATE,
         "ESP32-D0WD", "v2.0", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"observed U4WDH: HD pin set", {0, 0, 0, 0x0000A8B0, 0, 0x01100000, 0}, V3_DATE,
         "ESP32-U4WDH", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, esprom::attach_word(6, 7, 8, 11, 11), false, false, false},
        {"PICO-D4 and its pins", {0, 0, 0, 0x00008AB0, 0, 0x00082226, 0}, OLD_DATE,
         "ESP32-PICO-D4", "v1.0", true, 2, true, 240, "00:00:00:00:00:00", true, 0x0B408446, false, false, false},
        {"PICO-V3-02", {0, 0, 0, 0x0000AC00, 0, 0x00100000, 0}, V3_DATE,
         "ESP32-PICO-V3-02", "v3.0", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"D0WDR2-V3", {0, 0, 0, 0x0000AE00, 0, 0x00100000, 0}, V3_DATE,
         "ESP32-D0WDR2-V3", "v3.0", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"D2WD", {0, 0, 0, 0x0000B400, 0, 0, 0}, OLD_DATE,
         "ESP32-D2WD", "v1.0", true, 2, true, 160, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"single core, no Bluetooth, 160 MHz", {0, 0, 0, 0x0000B203, 0, 0, 0}, OLD_DATE,
         "ESP32-S0WD", "v1.0", true, 1, false, 160, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"package code with bit 3", {0, 0, 0, 0x00008204, 0, 0, 0}, OLD_DATE,
         "ESP32 (boîtier de code 9)", "v1.0", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"code 3, no part", {0, 0, 0, 0x00008600, 0, 0, 0}, OLD_DATE,
         "ESP32 (boîtier de code 3)", "v1.0", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"REV2 without REV1", {0, 0, 0, 0x00000200, 0, 0x00100000, 0}, OLD_DATE,
         "ESP32-D0WD", "v0.0", false, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"MAC CRC wrong", {0, 0x86123456, 0x000094E6, 0x0000A200, 0, 0x01100000, 0}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "94:e6:86:12:34:56", false, std::nullopt, false, false, false},
        {"encrypted (count 1)", {0x00100000, 0, 0, 0x0000A200, 0, 0x01100000, 0}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, true, false, false},
        {"encryption switched off again (count 2)", {0x00300000, 0, 0, 0x0000A200, 0, 0x01100000, 0}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, false},
        {"encrypted (count 7)", {0x07F00000, 0, 0, 0x0000A200, 0, 0x01100000, 0}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, true, false, false},
        {"secure boot V1", {0, 0, 0, 0x0000A200, 0, 0x01100000, 0x10}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, true, false},
        {"secure boot V2", {0, 0, 0, 0x0000A200, 0, 0x01100000, 0x20}, V3_DATE,
         "ESP32-D0WD-V3", "v3.1", true, 2, true, 240, "00:00:00:00:00:00", true, std::nullopt, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const esprom::ChipFacts chip = esprom::decode_chip(c.words, c.date);
        EXPECT_EQ(chip.model, c.model);
        EXPECT_EQ(chip.revision.text(), c.revision);
        EXPECT_EQ(chip.revision.known, c.revision_known);
        EXPECT_EQ(chip.cores, c.cores);
        EXPECT_EQ(chip.bluetooth, c.bluetooth);
        EXPECT_EQ(chip.max_mhz, c.mhz);
        EXPECT_EQ(chip.mac, c.mac);
        EXPECT_EQ(chip.mac_checked, c.mac_checked);
        EXPECT_EQ(chip.flash_pins, c.pins);
        EXPECT_EQ(chip.encrypted, c.encrypted);
        EXPECT_EQ(chip.secure_boot_v1, c.secure_boot_v1);
        EXPECT_EQ(chip.secure_boot_v2, c.secure_boot_v2);
    }
}

TEST(BoardFacts, TheWorkedExamplesReadAsTheChipLineSaysThem) {
    const auto d0wd = esprom::decode_chip({0, 0x86123456, 0x00EE94E6, 0x0000A200, 0x00000C32, 0x01100000, 0}, V3_DATE);
    EXPECT_EQ(esprom::chip_line(d0wd),
              "Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 94:e6:86:12:34:56");
    EXPECT_EQ(d0wd.revision.full(), 301u);
    EXPECT_EQ(esprom::chip_notes(d0wd), "");
    const auto single = esprom::decode_chip({0, 0, 0, 0x0000B203, 0, 0, 0x20}, OLD_DATE);
    EXPECT_EQ(esprom::chip_line(single),
              "Puce détectée : ESP32-S0WD, révision v1.0 (1 cœur, 160 MHz, Wi-Fi), adresse MAC 00:00:00:00:00:00");
    EXPECT_EQ(esprom::chip_notes(single), "Sécurité de la carte : démarrage sécurisé (secure boot V2) activé.");
    const auto odd = esprom::decode_chip({0x00100000, 0x86123456, 0x000094E6, 0x00000200, 0, 0x00100000, 0}, OLD_DATE);
    EXPECT_EQ(esprom::chip_notes(odd),
              "Attention : l'adresse MAC lue ne correspond pas à sa somme de contrôle dans les eFuses (lecture abîmée ou "
              "eFuses endommagés).\n"
              "Attention : les bits de révision de la puce forment une combinaison inconnue ; la révision v0.0 est retenue.\n"
              "Sécurité de la carte : chiffrement de la mémoire flash activé.");
}

TEST(BoardFacts, PinEfusesGiveTheAttachWordCsAtBit18QAtBit6) {
    // The word the ROM takes: CLK bits 5-0, Q 11-6, D 17-12, CS0 23-18, HD
    // 29-24; a pin whose eFuse is blank stays on its default (CLK 6, Q 7, D 8,
    // CS0 11, HD 9). Each pin alone on GPIO20 moves only its own field.
    struct Case {
        const char* name;
        std::uint32_t w3;  // HD in bits 8-4
        std::uint32_t w5;  // CLK 4-0, Q 9-5, D 14-10, CS0 19-15
        std::optional<std::uint32_t> word;
    };
    const std::vector<Case> cases = {
        {"blank: the default pins, no word of its own", 0x00008000, 0x00000000, std::nullopt},
        {"PICO-D4: CLK 6, Q 17, D 8, CS0 16, HD 11", 0x00008AB0, 0x00082226, 0x0B408446},
        {"CLK alone", 0x00008000, 0x00000014, 0x092C81D4},
        {"Q alone", 0x00008000, 0x00000280, 0x092C8506},
        {"D alone", 0x00008000, 0x00005000, 0x092D41C6},
        {"CS0 alone", 0x00008000, 0x000A0000, 0x095081C6},
        {"HD alone", 0x00008140, 0x00000000, 0x142C81C6},
        {"observed U4WDH: HD 11", 0x0000A8B0, 0x01100000, 0x0B2C81C6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(esprom::decode_chip({0, 0, 0, c.w3, 0, c.w5, 0}, OLD_DATE).flash_pins, c.word);
    }
    EXPECT_EQ(esprom::attach_word(6, 17, 8, 11, 16), 0x0B408446u);
    EXPECT_EQ(esprom::IN_PACKAGE_FLASH_PINS, 0x0B408446u);
}

TEST(BoardFacts, AnUnreadFlashIdTakesTheSizeThePackageFixes) {
    const esprom::FlashFacts unread = esprom::decode_flash_id(0xFFFFFF);
    const esprom::FlashFacts unknown_size = esprom::decode_flash_id(0x004125BF);  // SST: no size from its id
    const esprom::FlashFacts read = esprom::decode_flash_id(0x001540C8);          // 2 MiB
    struct Case {
        std::uint32_t w3;
        const esprom::FlashFacts& flash;
        std::optional<std::uint64_t> known;
        std::uint64_t written_for;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0x00008A00, unread, 4 * MIB, 4 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : 4 Mio, la mémoire que contient le boîtier ESP32-PICO-D4."},
        {0x00008A00, unknown_size, 4 * MIB, 4 * MIB,
         "Mémoire flash : taille inconnue (SST, identifiant BF2541) : 4 Mio, la mémoire que contient le boîtier "
         "ESP32-PICO-D4."},
        {0x00008400, unread, 2 * MIB, 2 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : 2 Mio, la mémoire que contient le boîtier ESP32-D2WD."},
        {0x00008C00, unread, 8 * MIB, 8 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : 8 Mio, la mémoire que contient le boîtier ESP32-PICO-V3-02."},
        {0x00008800, unread, 4 * MIB, 4 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : 4 Mio, la mémoire que contient le boîtier ESP32-PICO-D2."},
        // No flash in these packages: the board's own, of a size unknown.
        {0x00008200, unread, std::nullopt, 8 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : la taille de la mémoire de la carte n'a pas pu être lue ; "
         "écriture comme d'habitude, pour une mémoire de 8 Mio."},
        {0x00008E00, unread, std::nullopt, 8 * MIB,
         "Mémoire flash : identifiant illisible (FFFFFF) : la taille de la mémoire de la carte n'a pas pu être lue ; "
         "écriture comme d'habitude, pour une mémoire de 8 Mio."},
        // An id that gives the size wins.
        {0x00008A00, read, 2 * MIB, 2 * MIB, "Mémoire flash : 2 Mio (GigaDevice)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const esprom::ChipFacts chip = esprom::decode_chip({0, 0, 0, c.w3, 0, 0, 0}, OLD_DATE);
        EXPECT_EQ(esprom::known_flash_size(c.flash, chip), c.known);
        EXPECT_EQ(esprom::board_flash_size(c.flash, chip, 8 * MIB), c.written_for);
        EXPECT_EQ(esprom::flash_line(c.flash, chip, 8 * MIB), c.line);
    }
}

TEST(BoardFacts, MacCrcMatchesTheObservedDumps) {
    EXPECT_EQ(esprom::mac_crc({0x30, 0xAE, 0xA4, 0x21, 0x15, 0x98}), 0x24);
    EXPECT_EQ(esprom::mac_crc({0x24, 0x6F, 0x28, 0x7A, 0xD8, 0x84}), 0x3E);
    EXPECT_EQ(esprom::mac_crc({0x94, 0xB9, 0x7E, 0x5A, 0x6E, 0x58}), 0xE2);
    EXPECT_EQ(esprom::mac_crc({0x94, 0xE6, 0x86, 0x12, 0x34, 0x56}), 0xEE);
}

TEST(BoardFacts, FlashIdsDecodeToMakerAndSize) {
    struct Case {
        std::uint32_t w0;
        bool answered;
        std::string maker;
        std::optional<std::uint64_t> size;
        std::string line;
    };
    const std::vector<Case> cases = {
        {0x001640C8, true, "GigaDevice", 4 * MIB, "Mémoire flash : 4 Mio (GigaDevice)"},
        {0xAB1640C8, true, "GigaDevice", 4 * MIB, "Mémoire flash : 4 Mio (GigaDevice)"},  // W0's top byte is not the id's
        {0x00164020, true, "XMC ou Micron", 4 * MIB, "Mémoire flash : 4 Mio (XMC ou Micron)"},
        {0x0016405E, true, "Zbit", 4 * MIB, "Mémoire flash : 4 Mio (Zbit)"},
        {0x001540EF, true, "Winbond", 2 * MIB, "Mémoire flash : 2 Mio (Winbond)"},
        {0x001740EF, true, "Winbond", 8 * MIB, "Mémoire flash : 8 Mio (Winbond)"},
        {0x001840EF, true, "Winbond", 16 * MIB, "Mémoire flash : 16 Mio (Winbond)"},
        {0x001940EF, true, "Winbond", 16 * MIB, "Mémoire flash : 32 Mio (Winbond), dont 16 Mio utilisables par l'ESP32"},
        {0x002040EF, true, "Winbond", 16 * MIB, "Mémoire flash : 64 Mio (Winbond), dont 16 Mio utilisables par l'ESP32"},
        {0x001440A1, true, "Fudan", 1 * MIB, "Mémoire flash : 1 Mio (Fudan)"},
        {0x001340C8, true, "GigaDevice", 512 * 1024, "Mémoire flash : 512 Kio (GigaDevice)"},
        {0x003625C2, true, "Macronix", 4 * MIB, "Mémoire flash : 4 Mio (Macronix)"},
        {0x001A20C2, true, "Macronix", 16 * MIB, "Mémoire flash : 64 Mio (Macronix), dont 16 Mio utilisables par l'ESP32"},
        {0x00150201, true, "Spansion", 4 * MIB, "Mémoire flash : 4 Mio (Spansion)"},
        {0x0016409A, true, "", 4 * MIB, "Mémoire flash : 4 Mio (fabricant inconnu, identifiant 9A4016)"},
        {0x00FFFFFF, false, "", std::nullopt,
         "Mémoire flash : identifiant illisible (FFFFFF) : la taille de la mémoire de la carte n'a pas pu être lue ; écriture comme d'habitude, pour une mémoire de 4 Mio."},
        {0x00000000, false, "", std::nullopt,
         "Mémoire flash : identifiant illisible (000000) : la taille de la mémoire de la carte n'a pas pu être lue ; écriture comme d'habitude, pour une mémoire de 4 Mio."},
        {0x004125BF, true, "SST", std::nullopt,
         "Mémoire flash : taille inconnue (SST, identifiant BF2541) : la taille de la mémoire de la carte n'a pas pu être lue ; écriture comme d'habitude, pour une mémoire de 4 Mio."},
        {0x0016407F, true, "", std::nullopt,
         "Mémoire flash : taille inconnue (identifiant 7F4016) : la taille de la mémoire de la carte n'a pas pu être lue ; écriture comme d'habitude, pour une mémoire de 4 Mio."},
        {0x003040C8, true, "GigaDevice", std::nullopt,
         "Mémoire flash : taille inconnue (GigaDevice, identifiant C84030) : la taille de la mémoire de la carte n'a pas pu être lue ; écriture comme d'habitude, pour une mémoire de 4 Mio."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const esprom::FlashFacts flash = esprom::decode_flash_id(c.w0);
        EXPECT_EQ(flash.answered, c.answered);
        EXPECT_EQ(flash.maker, c.maker);
        EXPECT_EQ(flash.size, c.size);
        EXPECT_EQ(esprom::flash_line(flash, esprom::ChipFacts{}, 4 * MIB), c.line);
    }
}
