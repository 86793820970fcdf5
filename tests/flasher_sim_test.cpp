// The real flasher writing into the simulated chip: the flash bytes, every
// fault mode, and the errors that must stop it before the chip is touched.
#include "simulator/simulated_chip.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The standard fixes the sequence of std::mt19937 for a given seed, so the content is the same on
// each run and a failure can be reproduced. Each byte is the low eight bits of one draw.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Data made mostly of the two bytes that SLIP has to escape.
Bytes escape_heavy(std::size_t size) {
    Bytes bytes(size);
    // Starts DB C0 02 C0 DB 05: two bytes to escape, then one that counts upwards and wraps after
    // 255. A size of 1 gives the single byte 0xDB.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = i % 3 == 2 ? static_cast<std::uint8_t>(i) : (i % 2 ? 0xC0 : 0xDB);
    return bytes;
}

using testsupport::Region;
using Job = testsupport::FlashJob;

// What one flashing gave. `message` stays empty on success, and `progress` holds what was printed
// up to the end or the failure.
struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string progress;
    double seconds = 0;
};

// Runs a job and records its end instead of throwing. Only esprom::FlashError counts as a failure
// of the flashing; another exception goes through and fails the test that called. The time covers
// the failed runs too, which the bounded time test relies on.
Outcome flash(const Job& job, const std::string& port) {
    Outcome outcome;
    std::ostringstream progress;
    const auto start = Clock::now();
    try {
        esprom::flash(job.args(port), progress);
        outcome.succeeded = true;
    } catch (const esprom::FlashError& error) {
        outcome.message = error.what();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    outcome.progress = progress.str();
    return outcome;
}

// An erased flash reads as 0xFF. The whole size is filled because the tests compare the entire
// flash, not just the regions written.
Bytes erased() { return Bytes(simchip::FLASH_SIZE, 0xFF); }

// Random payloads in a real-form bootloader, table and application.
std::vector<Region> three_image_plan() {
    // The regions leave gaps: the bootloader ends at 0x7000, the table at 0x8C00 and the
    // application at 0x5B04D. The 77 extra bytes keep the last image from ending on a block or
    // sector boundary.
    return {{0x1000, imagebuilder::bootloader_of_size(24 * 1024, 1)},
            {0x8000, imagebuilder::partition_table_of_size(3 * 1024, 2)},
            {0x10000, imagebuilder::application_of_size(300 * 1024 + 77, 3)}};
}

// A payload in an application of the same length.
Bytes as_application(const Bytes& payload) { return imagebuilder::application_around(payload, payload.size()); }

// Where two flash contents differ first, for a readable failure.
std::string first_difference(const Bytes& a, const Bytes& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) return "first difference at 0x" + std::to_string(i);
    }
    return a.size() == b.size() ? "equal" : "sizes differ";
}

}  // namespace

TEST(FlasherOnSimulatedChip, WritesTheThreeImagePlanExactly) {
    const Job job(three_image_plan());
    simchip::SimulatedChip chip;
    const Outcome outcome = flash(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    // The comparison takes in the whole flash, so a byte changed outside the three images fails
    // the test as well as a wrong byte inside them.
    const Bytes expected = job.expected_flash(erased());
    EXPECT_TRUE(chip.flash() == expected) << first_difference(chip.flash(), expected);
    for (const char* step : {"Connexion à la carte", "Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 94:b9:7e:5a:6e:58",
                             "Mémoire flash : 4 Mio (GigaDevice)",
                             "Vitesse : 460800 bauds", "Effacement et écriture", "Vérification : contenu identique"}) {
        EXPECT_NE(outcome.progress.find(step), std::string::npos) << step;
    }
    // One change is the switch to 460800 bauds. A second would mean that the flasher had moved to
    // another speed on a line without faults.
    EXPECT_EQ(chip.stats().baud_changes, 1u);
}

TEST(FlasherOnSimulatedChip, EscapedBytesAndOddLengthsArriveIntact) {
    // Old content around the regions must survive; each last sector's tail is erased.
    const Bytes before = random_bytes(simchip::FLASH_SIZE, 9);
    // The application has 5123 bytes: one full sector of 4096 and 1027 bytes of the next, whose
    // other 3069 bytes are erased. The second region is a single byte, the smallest write, which
    // erases the remaining 4095 bytes of its sector.
    const Job job({{0x10000, as_application(escape_heavy(5 * 1024 + 3))}, {0x20000, escape_heavy(1)}});
    simchip::Config config;
    config.initial_flash = before;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = flash(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    const Bytes expected = job.expected_flash(before);
    EXPECT_TRUE(chip.flash() == expected) << first_difference(chip.flash(), expected);
}

TEST(FlasherOnSimulatedChip, FlakyLinesStillWriteTheRightBytes) {
    // Two seeds, each with a fresh chip, put the same three kinds of line fault in the way.
    // Success alone is not enough: the final flash must also be exact, so a retry that wrote a
    // block to the wrong place would show.
    for (const std::uint64_t seed : {1, 2}) {
        SCOPED_TRACE(seed);
        const Job job({{0x1000, imagebuilder::bootloader_of_size(20 * 1024, 4)},
                       {0x10000, imagebuilder::application_of_size(80 * 1024, 5)}});
        simchip::Config config;
        config.faults.lose_reply = 0.04;
        config.faults.corrupt_reply = 0.04;
        config.faults.noise = 0.04;
        config.faults.seed = seed;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flash(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        const Bytes expected = job.expected_flash(erased());
        EXPECT_TRUE(chip.flash() == expected) << first_difference(chip.flash(), expected);
    }
}

TEST(FlasherOnSimulatedChip, ASingleBlockErrorIsRetried) {
    const Job job({{0x10000, imagebuilder::application_of_size(64 * 1024, 6)}});
    simchip::Config config;
    // One block is answered with an error status although the line itself works, which sets this
    // case apart from the lost and damaged replies of the flaky line.
    config.faults.error_status_on_block = 5;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = flash(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
    // The loader passed that block's sequence number: a new download from
    // the stretch's start (short of the loader's first 32 KiB, nothing of the
    // stream is on the flash), never the same block again.
    EXPECT_NE(outcome.progress.find("erreur d'écriture dans la mémoire flash (code 0x08) : envoi repris à 0x10000."),
              std::string::npos)
        << outcome.progress;
    // Two begins are the first download and the one that replaces it. No repeated sequence number
    // shows that the refused block was not sent again within the old download.
    EXPECT_EQ(chip.stats().flash_begins, 2u);
    EXPECT_EQ(chip.stats().repeated_sequences, 0u);
    // Every data block was compressed, so the second attempt did not fall back to raw blocks.
    EXPECT_EQ(chip.stats().compressed_blocks, chip.stats().flash_data_blocks);
}

// The chip switched speed but its reply was lost: found at the new speed,
// the flashing goes on there.
TEST(FlasherOnSimulatedChip, ALostReplyToTheSpeedChangeFindsTheChipAtTheNewSpeed) {
    const Job job({{0x10000, imagebuilder::application_of_size(64 * 1024, 6)}});
    simchip::Config config;
    // Only the first reply to the speed change is lost; the chip itself has already changed speed
    // by then.
    config.faults.lose_baud_change_replies = 1;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = flash(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
    EXPECT_NE(outcome.progress.find("Vitesse : 460800 bauds\n"), std::string::npos) << outcome.progress;
    // The fault must not be taken for a line too poor for the speed: no message about falling
    // back, and below, a single speed change counted by the chip.
    EXPECT_EQ(outcome.progress.find("La liaison ne tient pas"), std::string::npos) << outcome.progress;
    EXPECT_EQ(chip.stats().baud_changes, 1u);
}

// Each failure must be recognised for what it is and reported within its limit. The limits differ
// widely: a wrong chip or a vanished port must show within 3 seconds, while a silent one gets time
// for further attempts.
TEST(FlasherOnSimulatedChip, FailuresEndWithTheirOwnMessageInBoundedTime) {
    // `says` is a fragment that the message must contain, not the whole text. `within_seconds` is
    // an upper bound on the whole flashing, connection included.
    struct Case {
        const char* name;
        simchip::Faults faults;
        std::string says;
        double within_seconds;
    };
    // Default faults changed by `set`, so that each case lists only what it breaks.
    auto faults = [](auto set) {
        simchip::Faults f;
        set(f);
        return f;
    };
    const std::vector<Case> cases = {
        // A pseudo-terminal is no USB adapter: the board is probably not plugged in.
        {"no chip", faults([](auto& f) { f.silent = true; }), "n'est pas un adaptateur USB : la carte n'est sans doute pas branchée", 13},
        {"not in download mode", faults([](auto& f) { f.normal_boot = true; }), "a démarré son programme au lieu de passer en mode téléchargement", 13},
        {"another chip", faults([](auto& f) { f.magic = simchip::ESP32S3_MAGIC; }), "La puce de cette carte est un ESP32-S3", 3},
        {"unknown chip", faults([](auto& f) { f.magic = 0x12345678; }), "La puce de cette carte n'est pas un ESP32 (identifiant de puce 0x12345678)", 3},
        // The image compresses into a single piece: the first one.
        // Its replies waited for as a line that holds them back gives them, then the slower speeds tried.
        {"chip stops answering", faults([](auto& f) { f.stop_answering_after_blocks = 0; }), "ne répond plus", 20},
        {"port vanishes", faults([](auto& f) { f.vanish_after_blocks = 0; }), "a disparu", 3},
        {"stuck flash bit", faults([](auto& f) { f.corrupt_flash_at = 0x10000 + 4097; }), "La vérification de « image0.bin » a échoué", 5},
    };
    // The content is one repeated byte, so it compresses to very little. The corrupted address
    // 0x10000 + 4097 is the second byte of the image's second sector, well inside the 64 KiB.
    const Job job({{0x10000, as_application(Bytes(64 * 1024, 0xA5))}});  // bit 0 set: a stuck bit shows
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config;
        config.faults = c.faults;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flash(job, chip.device());
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_NE(outcome.message.find(c.says), std::string::npos) << outcome.message;
        EXPECT_LT(outcome.seconds, c.within_seconds);
        if (c.faults.silent || c.faults.normal_boot) {
            // The first letter is left out so that the advice is found both at the start of a
            // sentence and within one.
            EXPECT_NE(outcome.message.find("aintenez le bouton BOOT"), std::string::npos);
            // The ten seconds of connection show a sign of life, a dot a second, on the connection's line.
            EXPECT_NE(outcome.progress.find(" »........"), std::string::npos) << outcome.progress;
        }
    }
}

// Sends ten requests, each wrong in its own way, to a single chip. Sharing it is what makes the
// counters at the end speak for all of them.
TEST(FlasherOnSimulatedChip, BadRequestsAndImagesNeverReachTheChip) {
    simchip::SimulatedChip chip;
    testsupport::TempDir dir;
    const std::string good = (dir.path() / "good.bin").string();
    const std::string big = (dir.path() / "big.bin").string();
    testsupport::write_file(good, "x");
    // 29 KiB from 0x1000 end at 0x8400, so this file runs 1024 bytes into the one that the overlap
    // request puts at 0x8000.
    testsupport::write_file(big, std::string(29 * 1024, 'b'));
    // Files that cannot start where they would go.
    const auto file = [&](const std::string& name, const Bytes& bytes) {
        testsupport::write_file(dir.path() / name, std::string(bytes.begin(), bytes.end()));
        return (dir.path() / name).string();
    };
    // The application is cut from 50 KiB to 30 KiB: its start is intact and its end is missing.
    Bytes cut = imagebuilder::application_of_size(50 * 1024, 1);
    cut.resize(30 * 1024);
    imagebuilder::ImageOptions s3;
    s3.chip_id = 0x0009;
    const std::string truncated = file("truncated.bin", cut);
    const std::string for_s3 = file("s3.bin", imagebuilder::application({}, imagebuilder::AppDescription{}, s3));
    const std::string application = file("firmware.bin", imagebuilder::application({}));
    // The bytes that open an ELF file, as a build leaves it beside the image: the name is close to
    // the right one, the content is not an image.
    const std::string elf = file("firmware.elf", Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0});
    // A table with the usual partitions but a wrong checksum. Its request also holds a sound
    // application, so the table alone must stop it.
    const std::string bad_table = file("partitions.bin", imagebuilder::partition_table(imagebuilder::single_app_partitions(), {.wrong_md5 = true}));
    const std::string table = file("table.bin", imagebuilder::partition_table(imagebuilder::single_app_partitions()));
    // Sixteen bytes over 1 MiB. The file is a proper application, and only the table sent in the
    // same request makes it too big.
    const std::string too_big = file("big-firmware.bin", imagebuilder::application_of_size(0x100000 + 16, 2));
    // Each request reaches a different check: alignment, chip name, missing file, overlap, then
    // the content of the files. The one for the other chip carries --force, which must not get the
    // image through.
    const std::vector<std::vector<std::string>> requests = {
        {"--chip", "esp32", "--port", chip.device(), "--baud", "460800", "write-flash", "0x10001", good},
        {"--chip", "esp8266", "--port", chip.device(), "write-flash", "0x10000", good},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x10000", (dir.path() / "none.bin").string()},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x1000", big, "0x8000", good},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x10000", truncated},
        {"--chip", "esp32", "--port", chip.device(), "--force", "write-flash", "0x10000", for_s3},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x1000", application},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x10000", elf},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x8000", bad_table, "0x10000", application},
        {"--chip", "esp32", "--port", chip.device(), "write-flash", "0x8000", table, "0x10000", too_big},
    };
    for (const auto& request : requests) {
        std::ostringstream progress;
        EXPECT_THROW(esprom::flash(request, progress), esprom::FlashError);
    }
    // No session and not one byte received: the refusals came before the flasher said anything to
    // the chip, not just before it wrote.
    EXPECT_EQ(chip.stats().sessions, 0u);
    EXPECT_EQ(chip.stats().bytes_from_host, 0u);
}

TEST(FlasherOnSimulatedChip, WhatTheBoardAlreadyHoldsIsSkipped) {
    const std::vector<Region> regions = three_image_plan();
    const Job job(regions);
    // The expected result of the job serves as the board's starting content, so the flasher meets
    // a board that was already flashed with these images.
    const Bytes holding = job.expected_flash(erased());
    {
        SCOPED_TRACE("the same images again");
        simchip::Config config;
        config.initial_flash = holding;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flash(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        // No download may even be opened, since a begin is counted separately from the data blocks
        // that follow it.
        EXPECT_EQ(chip.stats().flash_begins, 0u);
        EXPECT_EQ(chip.stats().flash_data_blocks, 0u);
        EXPECT_NE(outcome.progress.find("Déjà à jour : rien à effacer ni à écrire."), std::string::npos);
    }
    {
        SCOPED_TRACE("one 64 KiB stretch of the firmware changed on the board");
        Bytes changed = holding;
        // A hundred bytes changed at 0x30064. The application runs from 0x10000 to 0x5B04D, so
        // they lie inside it, in the 64 KiB stretch that starts at 0x30000.
        std::fill(changed.begin() + 0x30000 + 100, changed.begin() + 0x30000 + 200, 0x00);
        simchip::Config config;
        config.initial_flash = changed;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = flash(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_TRUE(chip.flash() == holding) << first_difference(chip.flash(), holding);
        EXPECT_EQ(chip.stats().flash_begins, 1u);
        // Sixteen blocks of 4 KiB make 64 KiB: the stretch holding the change is sent whole, and
        // the unchanged stretches around it are not sent at all.
        EXPECT_EQ(chip.stats().flash_data_blocks, 16u);  // 4 KiB each
        EXPECT_NE(outcome.progress.find("Déjà à jour : "), std::string::npos);
    }
}

TEST(FlasherOnSimulatedChip, APortHeldByAnotherProgramIsRefused) {
    const Job job({{0x10000, imagebuilder::application(Bytes(100, 1))}});
    simchip::SimulatedChip chip;
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
    // O_NONBLOCK keeps the opening from waiting.
    const int holder = ::open(chip.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // The lock belongs to this opening of the device, not to the process, so it also stands
    // against the flasher's own opening in the same process. It must be held until flash() has
    // returned; closing the descriptor releases it.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const Outcome outcome = flash(job, chip.device());
    ::close(holder);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.message.find("est occupé par un autre programme"), std::string::npos) << outcome.message;
    // The chip answered no synchronisation, so the refusal came before any exchange with the
    // board.
    EXPECT_EQ(chip.stats().syncs_answered, 0u);
}

TEST(FlasherOnSimulatedChip, AMissingPortIsNamed) {
    const Job job({{0x10000, imagebuilder::application(Bytes(100, 1))}});
    const Outcome outcome = flash(job, "/dev/ttyUSB-that-is-not-there");
    EXPECT_FALSE(outcome.succeeded);
    // The whole message is compared, with the port's name in quotes and the memory ending on its
    // own line. The station's fake flasher throws the same sentences for "absent", so a new
    // wording has to be made in both places.
    EXPECT_EQ(outcome.message,
              "Le port série « /dev/ttyUSB-that-is-not-there » n'existe pas : la carte est-elle bien branchée ?\n"
              "La mémoire de la carte n'a pas été modifiée.");
}
