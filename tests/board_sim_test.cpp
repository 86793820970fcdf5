// Boards of every kind through the real flasher on the simulated chip: what
// the session reads of them and says, the flash attached and sized as read,
// and the files a board cannot start refused before anything is erased.
#include "simulator/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t MIB = 1024 * 1024;
constexpr std::uint32_t DEFAULT_PINS = 0;
constexpr std::uint32_t PICO_PINS = 0x0B408446;  // CLK 6, Q 17, D 8, CS0 16, HD 11
const std::string UNTOUCHED = "La mémoire de la carte n'a pas été modifiée.";

struct Region {
    std::uint32_t offset;
    Bytes bytes;
};

Bytes small_application(const imagebuilder::ImageOptions& options = {}) {
    return imagebuilder::application(imagebuilder::random_bytes(6000, 7), imagebuilder::AppDescription{}, options);
}

// An application followed by a secure boot V2 signature sector on a 4 KiB boundary.
Bytes signed_application() {
    Bytes bytes = small_application();
    bytes.resize((bytes.size() + 0xFFF) / 0x1000 * 0x1000, 0xFF);
    Bytes sector(0x1000, 0xFF);
    sector[0] = 0xE7;
    sector[1] = 0x02;
    std::fill(sector.begin() + 2, sector.begin() + 1216, 0x5A);
    bytes.insert(bytes.end(), sector.begin(), sector.end());
    return bytes;
}

Bytes bootloader_for(std::uint8_t flash_size_code) {
    imagebuilder::ImageOptions options;
    options.flash_size_freq = static_cast<std::uint8_t>(flash_size_code << 4);
    return imagebuilder::bootloader(imagebuilder::random_bytes(3000, 8), "v5.1.2", options);
}

std::vector<Region> full_plan(std::uint8_t bootloader_size_code = 2) {
    return {{0x1000, bootloader_for(bootloader_size_code)},
            {0x8000, imagebuilder::partition_table(imagebuilder::single_app_partitions())},
            {0x10000, small_application()}};
}

struct Case {
    std::string name;
    std::string board;                            // of the simulator's catalogue
    std::function<void(simchip::Config&)> tweak;  // more on the board
    std::vector<Region> regions;
    bool force = false;
    bool succeeds = true;
    std::vector<std::string> says;  // in the progress (success) or the message (refusal)
    std::string never_says = {};
    std::vector<std::uint32_t> attach_words;
    std::uint32_t flash_size_set = 0;  // 0: not checked
};

struct Outcome {
    bool succeeded = false;
    std::string text;  // the progress, then the message
};

Outcome flash(const Case& c, simchip::SimulatedChip& chip) {
    testsupport::TempDir dir;
    std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--baud", "460800", "--no-stub"};
    if (c.force) args.push_back("--force");
    args.push_back("write-flash");
    for (std::size_t i = 0; i < c.regions.size(); ++i) {
        const auto path = dir.path() / ("file" + std::to_string(i) + ".bin");
        testsupport::write_file(path, std::string(c.regions[i].bytes.begin(), c.regions[i].bytes.end()));
        std::ostringstream offset;
        offset << "0x" << std::hex << c.regions[i].offset;
        args.push_back(offset.str());
        args.push_back(path.string());
    }
    std::ostringstream progress;
    Outcome outcome;
    try {
        esprom::flash(args, progress);
        outcome.succeeded = true;
    } catch (const esprom::FlashError& error) {
        outcome.text = error.what();
    }
    outcome.text = progress.str() + "\n" + outcome.text;
    return outcome;
}

}  // namespace

TEST(BoardsOnSimulatedChip, EachBoardIsReadSaidAndCheckedAgainstTheFiles) {
    imagebuilder::ImageOptions needs_v3;
    needs_v3.min_revision = 3;
    needs_v3.min_revision_full = 300;
    imagebuilder::ImageOptions up_to_v1;
    up_to_v1.max_revision_full = 199;
    const std::vector<Case> cases = {
        {.name = "worked example: D0WD-V3 v3.1, 4 MiB GigaDevice",
         .board = "esp32",
         .tweak = [](simchip::Config& c) { c.mac = 0x94E686123456; },
         .regions = full_plan(),
         .says = {"Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC "
                  "94:e6:86:12:34:56\n",
                  "Mémoire flash : 4 Mio (GigaDevice)\n"},
         .attach_words = {DEFAULT_PINS},
         .flash_size_set = 4 * MIB},
        {.name = "worked example: D0WDQ6 v1.0, XMC",
         .board = "v1",
         .tweak = [](simchip::Config& c) { c.mac = 0x30AEA4211598; },
         .regions = full_plan(),
         .says = {"Puce détectée : ESP32-D0WDQ6, révision v1.0 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC "
                  "30:ae:a4:21:15:98\n",
                  "Mémoire flash : 4 Mio (XMC ou Micron)\n"},
         .flash_size_set = 4 * MIB},
        {.name = "16 MiB Winbond",
         .board = "16mb",
         .regions = {{0x10000, small_application()}, {0xF00000, imagebuilder::random_bytes(5000, 9)}},
         .says = {"Mémoire flash : 16 Mio (Winbond)\n"},
         .flash_size_set = 16 * MIB},
        {.name = "2 MiB with its own bootloader",
         .board = "2mb",
         .regions = full_plan(1),
         .says = {"Mémoire flash : 2 Mio (GigaDevice)\n"},
         .flash_size_set = 2 * MIB},
        {.name = "2 MiB, a file past its end",
         .board = "2mb",
         .regions = {{0x10000, small_application()}, {0x1FF000, imagebuilder::random_bytes(0x2000, 10)}},
         .succeeds = false,
         .says = {"Le fichier « file1.bin » (8 192 octets à 0x1FF000) dépasse la fin de la mémoire flash de cette carte, "
                  "qui a 2 Mio (jusqu'à 0x1FFFFF). Demandez à la personne qui vous a fourni les fichiers des fichiers faits pour une "
                  "mémoire flash de 2 Mio."}},
        {.name = "2 MiB, past its end even with --force",
         .board = "2mb",
         .regions = {{0x1FF000, imagebuilder::random_bytes(0x2000, 10)}},
         .force = true,
         .succeeds = false,
         .says = {"dépasse la fin de la mémoire flash de cette carte, qui a 2 Mio"}},
        {.name = "2 MiB, a bootloader made for 4 MB",
         .board = "2mb",
         .regions = {{0x1000, bootloader_for(2)}},
         .succeeds = false,
         .says = {"Le bootloader « file0.bin » est fait pour une mémoire flash de 4 Mio (taille inscrite dans son "
                  "en-tête), mais cette carte n'en a que 2 Mio"}},
        {.name = "v1.0 board, application for v3.0 and up",
         .board = "v1",
         .regions = {{0x10000, small_application(needs_v3)}},
         .succeeds = false,
         .says = {"L'application « file0.bin » demande une puce de révision v3.0 ou plus, mais cette carte a un "
                  "ESP32-D0WDQ6 de révision v1.0 : le bootloader refuserait de la démarrer."}},
        {.name = "v3.1 board, application up to v1.99",
         .board = "esp32",
         .regions = {{0x10000, small_application(up_to_v1)}},
         .succeeds = false,
         .says = {"n'accepte les puces que jusqu'à la révision v1.99, mais cette carte a un ESP32-D0WD-V3 de révision v3.1"}},
        {.name = "flash encryption on",
         .board = "encrypted",
         .regions = {{0x10000, small_application()}},
         .succeeds = false,
         .says = {"Sécurité de la carte : chiffrement de la mémoire flash activé.",
                  "La mémoire de cette carte est chiffrée (chiffrement de la mémoire flash activé) : ce programme ne peut pas "
                  "y écrire, la carte ne pourrait pas lire « file0.bin » et ne démarrerait plus. Demandez à la personne qui a "
                  "préparé cette carte comment la mettre à jour."}},
        {.name = "secure boot, the full plan",
         .board = "secure-boot",
         .regions = full_plan(),
         .succeeds = false,
         .says = {"Le fichier « file0.bin » remplacerait le bootloader (à l'adresse 0x1000), mais le démarrage sécurisé "
                  "(secure boot V2) est activé sur cette carte"}},
        {.name = "secure boot, an unsigned application",
         .board = "secure-boot",
         .regions = {{0x10000, small_application()}},
         .succeeds = false,
         .says = {"L'application « file0.bin » n'est pas signée"}},
        {.name = "secure boot, a signed application",
         .board = "secure-boot",
         .regions = {{0x10000, signed_application()}},
         .says = {"Vérification : contenu identique au fichier."}},
        {.name = "a damaged eFuse reply refuses nothing: read again",
         .board = "esp32",
         .tweak = [](simchip::Config& c) { c.faults.first_efuse_w0_extra_bits = 0x00100000; },
         .regions = {{0x10000, small_application()}},
         .says = {"Sécurité de la carte : chiffrement de la mémoire flash activé.",
                  "Vérification : contenu identique au fichier."}},
        {.name = "PICO-D4 reached through its pins",
         .board = "pico",
         .regions = full_plan(),
         .says = {"Puce détectée : ESP32-PICO-D4, révision v1.0", "Mémoire flash : 4 Mio (GigaDevice)\n"},
         .attach_words = {PICO_PINS},
         .flash_size_set = 4 * MIB},
        {.name = "PICO-D4 without pin eFuses: the pins such parts use",
         .board = "pico",
         .tweak = [](simchip::Config& c) {
             c.silicon.efuse[3] &= ~0x1F0u;
             c.silicon.efuse[5] = 0;
         },
         .regions = {{0x10000, small_application()}},
         .says = {"Puce détectée : ESP32-PICO-D4, révision v1.0", "Mémoire flash : 4 Mio (GigaDevice)\n"},
         .attach_words = {DEFAULT_PINS, PICO_PINS},
         .flash_size_set = 4 * MIB},
        {.name = "PICO-D4 whose flash never answers its id: written on its eFuse pins, for its package's 4 MiB",
         .board = "pico",
         .tweak = [](simchip::Config& c) { c.silicon.flash_id = 0xFFFFFF; },
         .regions = full_plan(),
         .says = {"Mémoire flash : identifiant illisible (FFFFFF) : 4 Mio, la mémoire que contient le boîtier ESP32-PICO-D4.\n",
                  "Vérification : contenu identique au fichier."},
         .attach_words = {PICO_PINS, DEFAULT_PINS, PICO_PINS},
         .flash_size_set = 4 * MIB},
        {.name = "PICO-D4 whose id is unread: a bootloader for 8 MB refused by its package's 4 MiB",
         .board = "pico",
         .tweak = [](simchip::Config& c) { c.silicon.flash_id = 0xFFFFFF; },
         .regions = {{0x1000, bootloader_for(3)}},
         .succeeds = false,
         .says = {"Le bootloader « file0.bin » est fait pour une mémoire flash de 8 Mio (taille inscrite dans son "
                  "en-tête), mais cette carte n'en a que 4 Mio"}},
        {.name = "flash id FFFFFF: written as before, the bootloader's size said unchecked",
         .board = "no-flash-id",
         .regions = full_plan(),
         .says = {"Mémoire flash : identifiant illisible (FFFFFF) : la taille de la mémoire de la carte n'a pas pu être "
                  "lue ; écriture comme d'habitude, pour une mémoire de 4 Mio.\n"
                  "Attention : la taille de la mémoire de la carte n'ayant pas pu être lue, le réglage de taille du "
                  "bootloader « file0.bin » (4 Mio) n'a pas été vérifié : s'il dépasse la mémoire de la carte, "
                  "l'application s'arrêtera dès son démarrage.\n"},
         .attach_words = {DEFAULT_PINS},
         .flash_size_set = 4 * MIB},
        {.name = "flash id FFFFFF, no bootloader: nothing said of one",
         .board = "no-flash-id",
         .regions = {{0x10000, small_application()}},
         .says = {"écriture comme d'habitude, pour une mémoire de 4 Mio.\n"},
         .never_says = "Attention : la taille",
         .flash_size_set = 4 * MIB},
        {.name = "pin eFuses that do not reach the flash: the default pins",
         .board = "esp32",
         .tweak = [](simchip::Config& c) { c.silicon.efuse[5] |= 0x00082226; },
         .regions = {{0x10000, small_application()}},
         .says = {"Mémoire flash : 4 Mio (GigaDevice)\n"},
         .attach_words = {0x09408446, DEFAULT_PINS},  // HD left at its default, GPIO9
         .flash_size_set = 4 * MIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config;
        ASSERT_TRUE(simchip::apply_board(c.board, config));
        if (c.tweak) c.tweak(config);
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flash(c, chip);
        EXPECT_EQ(outcome.succeeded, c.succeeds) << outcome.text;
        for (const std::string& words : c.says) EXPECT_NE(outcome.text.find(words), std::string::npos) << words << "\n" << outcome.text;
        if (!c.never_says.empty()) {
            EXPECT_EQ(outcome.text.find(c.never_says), std::string::npos) << outcome.text;
        }
        const simchip::Stats stats = chip.stats();
        // The id read left SPI1 as the ROM had it.
        EXPECT_FALSE(stats.spi1_left_changed);
        if (!c.succeeds) {
            EXPECT_EQ(stats.flash_begins, 0u);
            EXPECT_TRUE(outcome.text.ends_with(UNTOUCHED)) << outcome.text;
        }
        if (!c.attach_words.empty()) {
            EXPECT_EQ(stats.attach_words, c.attach_words);
        }
        if (c.flash_size_set != 0) {
            EXPECT_EQ(stats.flash_size_set, c.flash_size_set);
        }
    }
}

TEST(BoardsOnSimulatedChip, TheTraceNamesTheRegistersReadAndWritten) {
    simchip::SimulatedChip chip;
    testsupport::TempDir dir;
    const auto image = dir.path() / "firmware.bin";
    const Bytes bytes = small_application();
    testsupport::write_file(image, std::string(bytes.begin(), bytes.end()));
    const auto trace = dir.path() / "trace.txt";
    const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "--trace", trace.string(),
                                           "write-flash", "0x10000", image.string()};
    std::ostringstream progress;
    ASSERT_NO_THROW(esprom::flash(args, progress));
    const std::string text = testsupport::read_file(trace);
    for (const char* line : {"> READ_REG efuse w3 size=4", "> READ_REG APB_CTRL DATE size=4", "> READ_REG SPI1 W0 size=4",
                             "> WRITE_REG SPI1 USER2 = 0x7000009f size=16", "> WRITE_REG SPI1 CMD = 0x00040000 size=16",
                             // The registers put back as the ROM had them.
                             "> WRITE_REG SPI1 USER = 0x80000040 size=16", "> WRITE_REG SPI1 CTRL = 0x00a0a400 size=16"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST(BoardsOnSimulatedChip, EachNoteOfTheChipIsAStepOfItsOwnAndTheStationHearsTheBoard) {
    // Records what a session reports, as the station's board lines take it.
    class Recorded final : public esprom::Progress {
    public:
        void step(std::string_view line) override { steps.emplace_back(line); }
        void identified(std::string_view mac) override { this->mac = mac; }
        void described(const esprom::BoardSummary& board) override { facts = board; }
        void begin_wait(std::string_view) override {}
        void still_waiting() override {}
        void end_wait() override {}
        void start_bar(std::uint64_t) override {}
        void advance_bar(std::uint64_t) override {}
        void finish_bar() override {}
        std::vector<std::string> steps;
        std::string mac;
        esprom::BoardSummary facts;
    };
    simchip::Config config;
    ASSERT_TRUE(simchip::apply_board("encrypted", config));
    config.silicon.mac_in_words = true;  // w1 and w2 as the board's: a CRC byte of 0 that does not match
    config.silicon.efuse[1] = 0x86123456;
    config.silicon.efuse[2] = 0x000094E6;
    simchip::SimulatedChip chip(config);
    testsupport::TempDir dir;
    const auto image = dir.path() / "firmware.bin";
    const Bytes bytes = small_application();
    testsupport::write_file(image, std::string(bytes.begin(), bytes.end()));
    Recorded progress;
    const std::vector<std::string> args = {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x10000", image.string()};
    EXPECT_THROW(esprom::flash(args, progress, esprom::open_serial_line), esprom::FlashError);
    for (const std::string& step : progress.steps) EXPECT_EQ(step.find('\n'), std::string::npos) << step;
    EXPECT_NE(std::find(progress.steps.begin(), progress.steps.end(), "Sécurité de la carte : chiffrement de la mémoire flash activé."),
              progress.steps.end());
    EXPECT_NE(std::find_if(progress.steps.begin(), progress.steps.end(),
                           [](const std::string& s) { return s.starts_with("Attention : l'adresse MAC lue"); }),
              progress.steps.end());
    EXPECT_EQ(progress.mac, "94:e6:86:12:34:56");
    EXPECT_EQ(progress.facts.model, "ESP32-D0WD-V3");
    EXPECT_EQ(progress.facts.revision, "v3.1");
    EXPECT_EQ(progress.facts.flash_size, "4 Mio");
    EXPECT_EQ(progress.facts.flash_maker, "GigaDevice");
}
