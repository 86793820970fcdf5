// The flash after the images, watched: a FLASH_BEGIN whose size was damaged
// on the line erases data past the image; the image still verifies, and the
// user reads in one line which range changed. A clean write says nothing of
// it and leaves that data as it was.
#include "simulator/simulated_chip.hpp"
#include "flasher/flasher.hpp"
#include "flasher/protocol/session.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The chip stops answering when the flash after the image is hashed again,
// after the image was written and verified: the user is told, the
// installation stands.
TEST(OutsideTheImages, AChipThatStopsWhenTheFlashAfterTheImageIsReadAgainLeavesTheInstallationVerified) {
    using namespace std::chrono_literals;
    const testsupport::FlashJob job({{IMAGE_AT, ib::application_of_size(20 * 1024, 4)}});
    const std::vector<esprom::ImageRequest> requests = {{IMAGE_AT, job.paths().front()}};
    const auto images = esprom::prepare_images(requests);
    const esprom::WriteSettings settings{.compress = false, .md5_seconds_per_mb = 1.0, .least_md5_timeout = 1200ms};
    const auto flash = [&](long stop_at_md5, unsigned* hashes) {
        simchip::Config config;
        config.initial_flash.assign(config.flash_size, 0xFF);
        const auto data = ib::random_bytes(0x20000, 31);
        std::copy(data.begin(), data.end(), config.initial_flash.begin() + DATA_AT);
        config.faults.stop_answering_at_md5 = stop_at_md5;
        simchip::SimulatedChip chip(config);
        std::ostringstream said;
        esprom::TextProgress progress(said, false);
        const auto line = esprom::open_serial_line(chip.device(), esprom::ROM_BAUD);
        EXPECT_NO_THROW(esprom::run_session(*line, chip.device(), 460800, images, progress, esprom::Trace::none(), settings))
            << said.str();
        if (hashes != nullptr) *hashes = chip.stats().md5_requests;
        return said.str();
    };
    // A good run first: its last hash reads the flash after the image again.
    unsigned hashes = 0;
    flash(-1, &hashes);
    const std::string said = flash(static_cast<long>(hashes) - 1, nullptr);
    EXPECT_TRUE(contains(said, "Vérification : contenu identique au fichier.")) << said;
    EXPECT_TRUE(contains(said, "Attention : la mémoire flash après les images n'a pas pu être relue. La carte ne répond "
                               "plus : elle s'est arrêtée pendant la lecture de la mémoire après les images à 0x17000."))
        << said;
}
