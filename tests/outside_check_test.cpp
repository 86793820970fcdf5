// The flash after the images, watched: a FLASH_BEGIN whose size was damaged
// on the line erases data past the image; the image still verifies, and the
// user reads in one line which range changed. A clean write says nothing of
// it and leaves that data as it was.
#include "simulator/simulated_chip.hpp"
#include "flasher/flasher.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

namespace ib = imagebuilder;

constexpr std::uint32_t IMAGE_AT = 0x10000;
constexpr std::uint32_t DATA_AT = 0x18000;  // past the image's last sector (0x14000-0x14FFF)

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Written {
    std::string said;
    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> before;
};

Written write_with_data_after_the_image(const testsupport::FlashJob& job, long begin_size_damaged_at) {
    simchip::Config config;
    config.initial_flash.assign(config.flash_size, 0xFF);
    const auto data = ib::random_bytes(0x20000, 31);
    std::copy(data.begin(), data.end(), config.initial_flash.begin() + DATA_AT);
    config.faults.begin_size_damaged_at = begin_size_damaged_at;
    simchip::SimulatedChip chip(config);
    std::ostringstream said;
    EXPECT_NO_THROW(esprom::flash(job.args(chip.device(), {"--no-compress"}), said)) << said.str();
    return {said.str(), chip.flash(), config.initial_flash};
}

}  // namespace

TEST(OutsideTheImages, AnEraseThatRanPastTheImageIsToldWithItsRangeAndTheImageStaysVerified) {
    const testsupport::FlashJob job({{IMAGE_AT, ib::application_of_size(20 * 1024, 4)}});
    // The size of the first FLASH_BEGIN damaged: 84 KiB erased instead of 20,
    // up to 0x24FFF, over the data from 0x18000.
    const Written written = write_with_data_after_the_image(job, 0);
    EXPECT_TRUE(contains(written.said, "Vérification : contenu identique au fichier.")) << written.said;
    // Erased from the image's end, the first data held from 0x17000 to 0x18FFF.
    EXPECT_TRUE(contains(written.said, "Attention : la mémoire flash a changé hors des images, de 0x00017000 à "
                                       "0x00018FFF au moins (des données qui s'y trouvaient ont pu être effacées).\n"))
        << written.said;
    std::vector<std::uint8_t> expected = job.expected_flash(written.before);
    std::fill(expected.begin() + 0x15000, expected.begin() + 0x25000, 0xFF);
    EXPECT_TRUE(written.flash == expected);
}

TEST(OutsideTheImages, ACleanWriteSaysNothingOfItAndLeavesTheDataAfterTheImage) {
    const testsupport::FlashJob job({{IMAGE_AT, ib::application_of_size(20 * 1024, 4)}});
    const Written written = write_with_data_after_the_image(job, -1);
    EXPECT_TRUE(contains(written.said, "Vérification : contenu identique au fichier.")) << written.said;
    EXPECT_FALSE(contains(written.said, "hors des images")) << written.said;
    EXPECT_TRUE(written.flash == job.expected_flash(written.before));
}
