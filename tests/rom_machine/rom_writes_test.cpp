// The firmware alone and the full installation written into the real ROM,
// raw and compressed: the flash compared byte for byte once the machine has
// stopped, then the written bootloader booted by the ROM.
#include "rom_machine/rom_cases.hpp"

#include <algorithm>
#include <cstdio>

namespace rommachine {
namespace {

namespace ib = imagebuilder;

struct WriteCase {
    const char* name;
    bool full_installation;
    bool compressed;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class RealRomWrites : public RealRom, public ::testing::WithParamInterface<WriteCase> {};

// The images of a case: small when raw (the machine's line carries about
// 4 KiB/s); when compressed, a firmware whose inflated bytes cross the ROM's
// 32 KiB programming chunks.
std::vector<testsupport::Region> images_of(const WriteCase& c) {
    std::vector<testsupport::Region> regions;
    if (c.full_installation) {
        regions.push_back({0x1000, c.compressed ? ib::bootloader_around(compressible_bytes(20 * 1024, 1), 20 * 1024)
                                                : ib::bootloader_around(ib::random_bytes(5 * 1024, 1), 5 * 1024)});
        regions.push_back({0x8000, ib::partition_table(ib::single_app_partitions())});
    }
    regions.push_back({0x10000, c.compressed ? ib::application_around(compressible_bytes(64 * 1024 + 100, 2), 64 * 1024 + 100)
                                             : ib::application_around(ib::random_bytes(8 * 1024 + 100, 2), 8 * 1024 + 100)});
    return regions;
}

std::string entry_line(const Bytes& bootloader) {
    const std::uint32_t entry = bootloader[4] | bootloader[5] << 8 | bootloader[6] << 16 | static_cast<std::uint32_t>(bootloader[7]) << 24;
    char text[32];
    std::snprintf(text, sizeof text, "entry 0x%08x", entry);
    return text;
}

}  // namespace

TEST_P(RealRomWrites, LandByteForByteAndTheBootloaderBoots) {
    const WriteCase& c = GetParam();
    const auto regions = images_of(c);
    const testsupport::FlashJob job(regions);
    MachineSetup setup;
    RomMachine machine(setup);
    const auto result = write_with_rom_flash(job, machine.port(), {c.compressed ? "--compress" : "--no-compress"});
    const Bytes flash = machine.stop_and_read_flash();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Vérification : contenu identique au fichier."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("compressés en") != std::string::npos, c.compressed) << result.out;
    EXPECT_EQ(result.out.find("sans compression"), std::string::npos) << result.out;
    for (const auto& region : regions) ASSERT_EQ(image_difference(flash, region.offset, region.bytes), "same") << region.offset;
    // Around the images too, compressed ones included (no stream's last chunk past a stretch).
    const Bytes expected = job.expected_flash(setup.flash);
    EXPECT_TRUE(flash == expected) << first_difference(flash, expected);
    if (!c.full_installation) return;

    // The chip started from its flash: the ROM checks the written bootloader
    // (checksum, digest), loads its segments and jumps to its entry.
    MachineSetup boot;
    boot.flash = flash;
    boot.strap = Strap::flash_boot;
    RomMachine booting(boot);
    const std::string entry = entry_line(regions.front().bytes);
    const std::string said = booting.serial_output_once_it_holds(entry);
    EXPECT_NE(said.find("load:0x"), std::string::npos) << said;
    EXPECT_NE(said.find(entry), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Images, RealRomWrites,
                         ::testing::Values(WriteCase{"FirmwareRaw", false, false}, WriteCase{"FirmwareCompressed", false, true},
                                           WriteCase{"FullInstallationRaw", true, false},
                                           WriteCase{"FullInstallationCompressed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace rommachine

namespace rommachine {

class RealRomAroundTheImages : public RealRom {};

// What lies after an image stays as it was: the partition table written
// compressed at 0x8000 on a board whose NVS partition (0x9000) holds data.
// The ROM programs what it inflates in whole 32 KiB chunks (and one chunk
// more when the stretch ends on a chunk's end), past the end of a short one.
TEST_F(RealRomAroundTheImages, ACompressedWriteLeavesTheDataAfterTheImageAsItWas) {
    MachineSetup setup;
    const Bytes nvs = imagebuilder::random_bytes(0x6000, 9);
    std::copy(nvs.begin(), nvs.end(), setup.flash.begin() + 0x9000);
    const testsupport::FlashJob job({{0x8000, imagebuilder::partition_table(imagebuilder::single_app_partitions())}});
    RomMachine machine(setup);
    const auto result = write_with_rom_flash(job, machine.port(), {"--compress"});
    const Bytes flash = machine.stop_and_read_flash();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const Bytes expected = job.expected_flash(setup.flash);
    EXPECT_TRUE(flash == expected) << first_difference(flash, expected) << "\n" << result.out;
}

}  // namespace rommachine
