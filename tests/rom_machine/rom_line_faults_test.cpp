// Faults on the line between the flasher and the real ROM, one per case: a
// reply lost, a reply held back past the flasher's patience, a data packet
// damaged. Each write still ends with the file's bytes in the flash, verified,
// and a compressed write stays compressed.
#include "rom_machine/rom_cases.hpp"
#include "support/line_relay.hpp"

#include <algorithm>

namespace rommachine {
namespace {

namespace ib = imagebuilder;
using Kind = testsupport::LineFault::Kind;

constexpr std::uint8_t FLASH_DATA_OPCODE = 0x03;
constexpr std::uint8_t FLASH_DEFL_DATA_OPCODE = 0x11;

struct FaultCase {
    const char* name;
    bool compressed;
    testsupport::LineFault fault;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class RealRomLineFaults : public RealRom, public ::testing::WithParamInterface<FaultCase> {};

}  // namespace

TEST_P(RealRomLineFaults, TheWriteEndsVerifiedWithTheFilesBytes) {
    const FaultCase& c = GetParam();
    // Raw: twelve blocks, the fault on the fifth. Compressed: eleven pieces
    // of about 6 KiB once inflated, the fault on the ninth, some KiB past the
    // ROM's first 32 KiB chunk: what the ROM has inflated since that chunk is
    // not on the flash yet.
    const Bytes image = c.compressed ? ib::application_around(compressible_bytes(64 * 1024, 21), 64 * 1024)
                                     : ib::application_around(ib::random_bytes(12 * 1024, 22), 12 * 1024);
    const testsupport::FlashJob job({{0x10000, image}});
    MachineSetup setup;
    RomMachine machine(setup);
    const testsupport::LineRelay relay(machine.port(), c.fault);
    const auto result = write_with_rom_flash(job, relay.device(), {c.compressed ? "--compress" : "--no-compress"});
    const Bytes flash = machine.stop_and_read_flash();
    EXPECT_TRUE(relay.fault_happened());
    EXPECT_EQ(relay.repeated_sequence_numbers(), 0u) << "a data packet sent again with a number the ROM has used";
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Vérification : contenu identique au fichier."), std::string::npos) << result.out;
    EXPECT_EQ(image_difference(flash, 0x10000, image), "same");
    if (c.compressed) {
        EXPECT_NE(result.out.find("compressés en"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("sans compression"), std::string::npos) << result.out;
    } else {
        const Bytes expected = job.expected_flash(setup.flash);
        EXPECT_TRUE(flash == expected) << first_difference(flash, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneFault, RealRomLineFaults,
    ::testing::Values(FaultCase{"RawReplyLost", false, {Kind::lose_reply, FLASH_DATA_OPCODE, 5}},
                      FaultCase{"RawReplyLate", false, {Kind::hold_reply, FLASH_DATA_OPCODE, 5}},
                      FaultCase{"RawBlockDamaged", false, {Kind::flip_data_bit, 0, 5}},
                      FaultCase{"CompressedReplyLost", true, {Kind::lose_reply, FLASH_DEFL_DATA_OPCODE, 9}},
                      FaultCase{"CompressedReplyLate", true, {Kind::hold_reply, FLASH_DEFL_DATA_OPCODE, 9}},
                      FaultCase{"CompressedPieceDamaged", true, {Kind::flip_data_bit, 0, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace rommachine
