// What the flasher reads of the board on the real ROM (chip, revision, MAC
// and its CRC from an eFuse file; the flash's maker and size for each flash
// size the machine offers), and the boards it refuses with their flash left
// as it was.
#include "rom_machine/rom_cases.hpp"

namespace rommachine {
namespace {

namespace ib = imagebuilder;

struct BoardCase {
    const char* name;
    std::size_t flash_size;
    Block0 efuse;
    std::uint8_t image_flash_size;  // the size field of the firmware's header
    std::vector<std::string> lines;  // shown by the flasher, each on a line of its own
};

void PrintTo(const BoardCase& c, std::ostream* out) { *out << c.name; }

class RealRomBoards : public RealRom, public ::testing::WithParamInterface<BoardCase> {};

}  // namespace

TEST_P(RealRomBoards, TheFlasherShowsTheBoardsFactsAndWrites) {
    const BoardCase& c = GetParam();
    ib::ImageOptions options;
    options.flash_size_freq = c.image_flash_size;
    const testsupport::FlashJob job({{0x10000, ib::application(ib::random_bytes(3 * 1024, 3), ib::AppDescription{}, options)}});
    MachineSetup setup;
    setup.flash = Bytes(c.flash_size, 0xFF);
    setup.efuse = c.efuse;
    RomMachine machine(setup);
    const auto result = write_with_rom_flash(job, machine.port(), {"--no-compress"});
    const Bytes flash = machine.stop_and_read_flash();
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& line : c.lines) EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << result.out;
    const Bytes expected = job.expected_flash(setup.flash);
    EXPECT_TRUE(flash == expected) << first_difference(flash, expected);
}

// eFuse words w0..w6 as the chip's makers burn them; the MAC CRCs are those
// of the fact sheet's observed dumps. The machine's date register always says
// silicon v3, so every chip here is of revision 3.
INSTANTIATE_TEST_SUITE_P(
    FlashSizes, RealRomBoards,
    ::testing::Values(
        BoardCase{"TwoMiBWinbond", 2 * MIB, {0, 0xA4211598, 0x002430AE, 0x0000A200, 0, 0x01100000, 0}, 0x10,
                  {"Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 30:ae:a4:21:15:98",
                   "Mémoire flash : 2 Mio (Winbond)"}},
        BoardCase{"FourMiBGigaDevice", 4 * MIB, {0, 0x287AD884, 0x003E246F, 0x0000A000, 0, 0x00100000, 0}, 0x20,
                  {"Puce détectée : ESP32-D0WDQ6-V3, révision v3.0 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 24:6f:28:7a:d8:84",
                   "Mémoire flash : 4 Mio (GigaDevice)"}},
        BoardCase{"EightMiBGigaDevice", 8 * MIB, {0, 0x7E5A6E58, 0x00E294B9, 0x0000BE02, 0, 0x01100000, 0}, 0x30,
                  {"Puce détectée : ESP32-D0WDR2-V3, révision v3.1 (2 cœurs, 160 MHz, Wi-Fi), adresse MAC 94:b9:7e:5a:6e:58",
                   "Mémoire flash : 8 Mio (GigaDevice)"}},
        // The CRC burnt is 0x09, the MAC's is 0x08: told, and the board still written.
        BoardCase{"SixteenMiBIssiAndAMacCrcThatDiffers", 16 * MIB, {0, 0x1E2D3C4B, 0x0009A1B2, 0x0000A201, 0, 0x01100000, 0}, 0x40,
                  {"Puce détectée : ESP32-D0WD-V3, révision v3.1 (1 cœur, 240 MHz, Wi-Fi et Bluetooth), adresse MAC a1:b2:1e:2d:3c:4b",
                   "Attention : l'adresse MAC lue ne correspond pas à sa somme de contrôle dans les eFuses (lecture abîmée ou eFuses "
                   "endommagés).",
                   "Mémoire flash : 16 Mio (ISSI)"}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct RefusalCase {
    const char* name;
    std::size_t flash_size;
    Block0 efuse;
    bool full_installation;
    std::string says;  // the start of the reason given
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RealRomRefusals : public RealRom, public ::testing::WithParamInterface<RefusalCase> {};

}  // namespace

TEST_P(RealRomRefusals, NothingIsErasedNorWritten) {
    const RefusalCase& c = GetParam();
    std::vector<testsupport::Region> regions;
    if (c.full_installation) {
        regions.push_back({0x1000, ib::bootloader_around(ib::random_bytes(4 * 1024, 4), 4 * 1024)});  // built for 4 MB
        regions.push_back({0x8000, ib::partition_table(ib::single_app_partitions())});
    }
    regions.push_back({0x10000, ib::application_around(ib::random_bytes(3 * 1024, 5), 3 * 1024)});
    const testsupport::FlashJob job(regions);
    MachineSetup setup;
    setup.flash = ib::random_bytes(c.flash_size, 6);  // an erase would show
    setup.efuse = c.efuse;
    RomMachine machine(setup);
    const auto result = write_with_rom_flash(job, machine.port());
    const Bytes flash = machine.stop_and_read_flash();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(c.says)) << result.err;
    EXPECT_TRUE(result.err.ends_with("La mémoire de la carte n'a pas été modifiée.\n")) << result.err;
    EXPECT_TRUE(flash == setup.flash) << first_difference(flash, setup.flash);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RealRomRefusals,
    ::testing::Values(RefusalCase{"BootloaderFor4MBOnA2MiBFlash", 2 * MIB, D0WD_V3, true,
                                  "Le bootloader « image0.bin » est fait pour une mémoire flash de 4 Mio (taille inscrite "
                                  "dans son en-tête), mais cette carte n'en a que 2 Mio"},
                      // FLASH_CRYPT_CNT = 1: flash encryption on.
                      RefusalCase{"FlashEncryptionOn", 4 * MIB,
                                  {0x00100000, 0x1E2D3C4B, 0x0008A1B2, 0x0000A200, 0, 0x01100000, 0}, false,
                                  "La mémoire de cette carte est chiffrée (chiffrement de la mémoire flash activé) : ce programme ne peut pas y "
                                  "écrire"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace rommachine
