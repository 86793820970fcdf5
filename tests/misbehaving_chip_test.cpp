// Chips that misbehave on purpose: one that falls silent during the final
// check of what was written, one that answers as an ESP8266 and then sends
// nothing but noise, one that answers each SYNC both ways. Every wait ends,
// and the user is told what the board is and what became of its memory.
#include "simulator/simulated_chip.hpp"
#include "flasher/files/images.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/protocol/session.hpp"
#include "flasher/protocol/trace.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string said;
};

Outcome run(const testsupport::FlashJob& job, simchip::SimulatedChip& chip, const esprom::WriteSettings& settings = {},
            esprom::Trace& trace = esprom::Trace::none()) {
    const std::vector<esprom::ImageRequest> requests = {{0x10000, job.paths().front()}};
    const auto images = esprom::prepare_images(requests);
    std::ostringstream said;
    esprom::TextProgress progress(said, false);
    Outcome outcome;
    try {
        const auto line = esprom::open_serial_line(chip.device(), esprom::ROM_BAUD);
        esprom::run_session(*line, chip.device(), 460800, images, progress, trace, settings);
        outcome.succeeded = true;
    } catch (const esprom::FlashError& error) {
        outcome.message = error.what();
    }
    outcome.said = said.str();
    return outcome;
}

testsupport::FlashJob application_job() {
    return testsupport::FlashJob({{0x10000, imagebuilder::application_of_size(64 * 1024, 3)}});
}

}  // namespace

TEST(SilentCheck, AChipThatStopsDuringTheFinalCheckIsToldAsASilentEraseIs) {
    const auto job = application_job();
    const esprom::WriteSettings settings{.md5_seconds_per_mb = 1.0, .least_md5_timeout = 1200ms};
    // A good run first: its last hash is the final check.
    unsigned hashes = 0;
    {
        simchip::SimulatedChip chip;
        ASSERT_TRUE(run(job, chip, settings).succeeded);
        hashes = chip.stats().md5_requests;
        ASSERT_GE(hashes, 2u);
    }
    simchip::Config config;
    config.faults.stop_answering_at_md5 = static_cast<long>(hashes) - 1;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = run(job, chip, settings);
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_TRUE(contains(outcome.message, "La carte ne répond plus : elle s'est arrêtée pendant la vérification de "
                                          "« " + std::filesystem::path(job.paths().front()).filename().string() +
                                          " » à 0x10000. Vérifiez son alimentation et son câble USB"))
        << outcome.message;
    EXPECT_TRUE(contains(outcome.message, "La mémoire de la carte a été réécrite en partie")) << outcome.message;
    EXPECT_FALSE(contains(outcome.message, "bauds")) << outcome.message;
    // A sign of life while waiting, and the hash asked once: a chip that no
    // longer answers a register read is not asked again.
    EXPECT_TRUE(contains(outcome.said, "  Vérification de « ")) << outcome.said;
    EXPECT_TRUE(contains(outcome.said, " en cours.")) << outcome.said;
    EXPECT_EQ(chip.stats().md5_requests, hashes);
}

TEST(SilentCheck, AChipThatStopsWhileComparingBeforeTheWriteLeavesTheMemoryUntouched) {
    const auto job = application_job();
    simchip::Config config;
    config.faults.stop_answering_at_md5 = 0;
    simchip::SimulatedChip chip(config);
    // The flash after the image not watched: the first hash is the comparison.
    const Outcome outcome = run(job, chip, {.md5_seconds_per_mb = 1.0, .least_md5_timeout = 1200ms, .outside_reach = 0});
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_TRUE(contains(outcome.message, "La carte ne répond plus : elle s'est arrêtée pendant la comparaison de « "))
        << outcome.message;
    EXPECT_TRUE(contains(outcome.message, "La mémoire de la carte n'a pas été modifiée.")) << outcome.message;
    EXPECT_EQ(chip.stats().flash_begins, 0u);
}

TEST(Esp8266Check, ATwoStatusReplyFollowedByNoiseEndsWithTheChipNamed) {
    const auto job = application_job();
    simchip::Config config;
    config.faults.magic = simchip::ESP8266_MAGIC;
    // Unreadable frames, one every few milliseconds, for longer than the connection's limit.
    constexpr unsigned NOISE_FRAMES = 3000;
    config.faults.noise_frames_after_sync = NOISE_FRAMES;
    config.timing.paced = true;
    simchip::SimulatedChip chip(config);
    const testsupport::TempDir dir;
    const auto trace_path = dir.path() / "trace.txt";
    Outcome outcome;
    {
        esprom::Trace trace(trace_path.string());
        outcome = run(job, chip, {}, trace);
    }
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_TRUE(contains(outcome.message, "La puce de cette carte est un ESP8266 : ce programme ne flashe que l'ESP32 d'origine."))
        << outcome.message;
    EXPECT_EQ(chip.stats().flash_begins, 0u);
    // Each read of the register waited a fixed time, not for the noise to end.
    const std::string trace = testsupport::read_file(trace_path);
    std::size_t unreadable = 0;
    for (std::size_t at = 0; (at = trace.find("unreadable frame", at)) != std::string::npos; ++at) ++unreadable;
    EXPECT_GT(unreadable, 0u);
    EXPECT_LT(unreadable, NOISE_FRAMES / 2);
}

TEST(Esp8266Check, AChipThatAnswersEachSyncBothWaysIsAnEsp32) {
    const auto job = application_job();
    simchip::Config config;
    config.faults.sync_answered_both_ways = true;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = run(job, chip);
    EXPECT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_FALSE(contains(outcome.message, "ESP8266")) << outcome.message;
}
