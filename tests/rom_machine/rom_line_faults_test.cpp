// Faults on the line between the flasher and the real ROM, one per case: a
// data block or piece damaged, its reply lost or three seconds late, the
// replies to a begin command or to the final MD5 lost twice, a raw block
// damaged so that its checksum still matches, a FLASH_DEFL_BEGIN damaged so
// that the ROM refuses it. Each write still ends verified with exactly the
// expected flash (around the images too), at the speed asked for, compressed
// where it was, and a fault on a data packet is repaired where it happened:
// no new erase, and a sequence number sent again only after a reply that
// never came.
#include "rom_machine/rom_cases.hpp"
#include "support/line_relay.hpp"

#include <algorithm>

namespace rommachine {
namespace {

namespace ib = imagebuilder;
using Kind = testsupport::LineFault::Kind;
using namespace std::chrono_literals;

constexpr std::uint8_t FLASH_BEGIN_OPCODE = 0x02;
constexpr std::uint8_t FLASH_DATA_OPCODE = 0x03;
constexpr std::uint8_t FLASH_DEFL_BEGIN_OPCODE = 0x10;
constexpr std::uint8_t FLASH_DEFL_DATA_OPCODE = 0x11;
constexpr std::uint8_t SPI_FLASH_MD5_OPCODE = 0x13;
// FLASH_DEFL_BEGIN's third word is the block size: its bit 16 set asks for
// blocks of 64 KiB more, which the ROM refuses (05) before erasing anything.
constexpr unsigned BLOCK_SIZE_THIRD_BYTE = 10;

// Begin commands of a clean write of each case's image: raw, one
// FLASH_BEGIN; compressed, one FLASH_DEFL_BEGIN for its two whole 32 KiB
// chunks and one FLASH_BEGIN for the rest of it.
constexpr unsigned CLEAN_RAW_BEGINS = 1;
constexpr unsigned CLEAN_COMPRESSED_BEGINS = 2;

struct FaultCase {
    const char* name;
    bool compressed;
    testsupport::LineFault fault;
    // Begin commands beyond a clean write's: a begin whose reply was lost
    // sent again, or a stretch written again that a new erase must precede.
    unsigned more_begins = 0;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class RealRomLineFaults : public RealRom, public ::testing::WithParamInterface<FaultCase> {};

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_P(RealRomLineFaults, TheWriteEndsVerifiedAndTheFaultIsRepairedWhereItHappened) {
    const FaultCase& c = GetParam();
    // The fault on the second data packet. Raw: a 16 KiB image, several
    // blocks. Compressed: 64 KiB that the ROM inflates in two 32 KiB chunks,
    // the second packet's output crossing the first chunk's end whatever
    // the piece size; nothing of what it inflated since is on the flash yet.
    const Bytes image = c.compressed ? ib::application_around(compressible_bytes(64 * 1024, 21), 64 * 1024 + 200)
                                     : ib::application_around(ib::random_bytes(16 * 1024, 22), 16 * 1024);
    const testsupport::FlashJob job({{0x10000, image}});
    MachineSetup setup;
    // Data around the image, which must stay as it was.
    const Bytes around = ib::random_bytes(0x20000, 23);
    std::copy(around.begin(), around.end(), setup.flash.begin() + 0x30000);
    RomMachine machine(setup);
    const testsupport::LineRelay relay(machine.port(), c.fault);
    const auto result = write_with_rom_flash(job, relay.device(), {c.compressed ? "--compress" : "--no-compress"});
    const Bytes flash = machine.stop_and_read_flash();
    EXPECT_TRUE(relay.fault_happened());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(says(result.out, "Vérification : contenu identique au fichier.")) << result.out;
    const Bytes expected = job.expected_flash(setup.flash);
    EXPECT_TRUE(flash == expected) << first_difference(flash, expected);
    EXPECT_FALSE(says(result.out, "La liaison ne tient pas")) << result.out;
    if (c.compressed) {
        EXPECT_TRUE(says(result.out, "compressés en")) << result.out;
        EXPECT_FALSE(says(result.out, "sans compression")) << result.out;
    }
    EXPECT_EQ(relay.numbers_sent_again_after_their_reply(), 0u)
        << "a data packet sent again under a number whose reply the flasher had\n" << result.out;
    EXPECT_EQ(relay.begins(), (c.compressed ? CLEAN_COMPRESSED_BEGINS : CLEAN_RAW_BEGINS) + c.more_begins) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    OneFault, RealRomLineFaults,
    ::testing::Values(
        FaultCase{"RawBlockDamaged", false, {.kind = Kind::flip_data_bit, .nth = 2}},
        FaultCase{"CompressedPieceDamaged", true, {.kind = Kind::flip_data_bit, .nth = 2}},
        FaultCase{"RawReplyLost", false, {.kind = Kind::lose_reply, .opcode = FLASH_DATA_OPCODE, .nth = 2}},
        FaultCase{"CompressedReplyLost", true, {.kind = Kind::lose_reply, .opcode = FLASH_DEFL_DATA_OPCODE, .nth = 2}},
        FaultCase{"RawReplyThreeSecondsLate", false,
                  {.kind = Kind::hold_reply, .opcode = FLASH_DATA_OPCODE, .nth = 2, .hold = 3s}},
        FaultCase{"CompressedReplyThreeSecondsLate", true,
                  {.kind = Kind::hold_reply, .opcode = FLASH_DEFL_DATA_OPCODE, .nth = 2, .hold = 3s}},
        // The command sent twice more: each is safe to repeat before data follows.
        FaultCase{"FlashBeginRepliesLostTwice", false,
                  {.kind = Kind::lose_reply, .opcode = FLASH_BEGIN_OPCODE, .nth = 1, .count = 2}, 2},
        FaultCase{"FlashDeflBeginRepliesLostTwice", true,
                  {.kind = Kind::lose_reply, .opcode = FLASH_DEFL_BEGIN_OPCODE, .nth = 1, .count = 2}, 2},
        // Of the MD5s of the image, the first compares it before writing,
        // the second is the final check.
        FaultCase{"FinalMd5RepliesLostTwice", false,
                  {.kind = Kind::lose_reply, .opcode = SPI_FLASH_MD5_OPCODE, .nth = 2, .count = 2, .first_word = 0x10000}},
        // Only the final MD5 sees it: the run is written again from its first
        // differing sector, after a new erase.
        FaultCase{"RawBlockDamagedUnderAMatchingChecksum", false, {.kind = Kind::flip_two_data_bits, .nth = 2}, 1},
        // Refused (05) before any erase, tried once more, still compressed.
        FaultCase{"FlashDeflBeginDamaged", true,
                  {.kind = Kind::flip_command_bit, .opcode = FLASH_DEFL_BEGIN_OPCODE, .nth = 1, .byte = BLOCK_SIZE_THIRD_BYTE},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace rommachine

namespace rommachine {

class RealRomOutsideTheImages : public RealRom {};

// A FLASH_BEGIN whose size was damaged on the line (bit 16: 64 KiB more): the
// ROM erases past the image, over data that was there; the image verifies
// and the user reads which range changed.
TEST_F(RealRomOutsideTheImages, AnEraseThatRanPastTheImageIsTold) {
    const Bytes image = imagebuilder::application_around(imagebuilder::random_bytes(16 * 1024, 24), 16 * 1024);
    const testsupport::FlashJob job({{0x10000, image}});
    MachineSetup setup;
    const Bytes data = imagebuilder::random_bytes(0x20000, 25);
    std::copy(data.begin(), data.end(), setup.flash.begin() + 0x18000);
    RomMachine machine(setup);
    const testsupport::LineRelay relay(
        machine.port(), {.kind = Kind::flip_command_bit, .opcode = FLASH_BEGIN_OPCODE, .nth = 1, .byte = 2, .bit = 0});
    const auto result = write_with_rom_flash(job, relay.device(), {"--no-compress"});
    const Bytes flash = machine.stop_and_read_flash();
    EXPECT_TRUE(relay.fault_happened());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(says(result.out, "Vérification : contenu identique au fichier.")) << result.out;
    EXPECT_TRUE(says(result.out, "Attention : la mémoire flash a changé hors des images, de 0x00018000 à 0x0001BFFF au "
                                 "moins (des données qui s'y trouvaient ont pu être effacées).\n"))
        << result.out;
    // Erased from the image's end to 64 KiB further.
    Bytes expected = job.expected_flash(setup.flash);
    std::fill(expected.begin() + 0x14000, expected.begin() + 0x24000, 0xFF);
    EXPECT_TRUE(flash == expected) << first_difference(flash, expected);
}

}  // namespace rommachine
