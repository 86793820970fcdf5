// Writes sent as zlib streams into the simulated chip: the round trip for the
// shapes of stream that matter, the faults of a compressed download and the
// way back to raw blocks, a lost or late block reply restarting its run, and
// a chip that falls silent during an erase.
#include "simulator/simulated_chip.hpp"
#include "flasher/files/images.hpp"
#include "flasher/files/zlib_stream.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/protocol/session.hpp"
#include "support/flash_job.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t SECTOR = 0x1000;
constexpr std::uint32_t DATA_AT = 0x200000;  // outside the usual layout: any bytes go there

using imagebuilder::code_like;

// The most a compressed piece holds, as the flasher sends them.
const std::size_t PIECE = esprom::WriteSettings{}.piece_size;

// Bytes of `size` (whole 32 KiB chunks) whose zlib stream, as it is sent,
// has three pieces, the last of `last_piece` bytes (1..PIECE): random bytes,
// whose stream grows by about a byte with each, then zeros; how many random
// bytes is searched around the first guess, with other random bytes where
// the stream's length jumps past the one wanted.
Bytes with_last_piece(std::size_t size, std::size_t last_piece) {
    const std::size_t wanted = 2 * PIECE + last_piece;
    for (std::uint32_t seed = 1; seed < 50; ++seed) {
        std::mt19937 random(seed);
        Bytes noise(size);
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        const auto stream_of = [&](std::size_t random_bytes) {
            Bytes bytes(size, 0);
            std::copy_n(noise.begin(), random_bytes, bytes.begin());
            const std::size_t length = esprom::compress_cut(bytes).size();
            return std::pair{std::move(bytes), length};
        };
        const std::size_t overhead = stream_of(wanted).second - wanted;
        const std::size_t guess = wanted - std::min(overhead, wanted);
        for (std::size_t random_bytes = guess - std::min<std::size_t>(guess, 64); random_bytes < guess + 64; ++random_bytes) {
            auto [bytes, length] = stream_of(random_bytes);
            if (length == wanted) return bytes;
        }
    }
    throw std::logic_error("no stream of that length");
}

using testsupport::Region;
using Job = testsupport::FlashJob;

struct Outcome {
    bool succeeded = false;
    std::string message;
    std::string progress;
};

Outcome run(const Job& job, const std::string& port, const std::vector<std::string>& options = {}) {
    Outcome outcome;
    std::ostringstream progress;
    try {
        esprom::flash(job.args(port, options), progress);
        outcome.succeeded = true;
    } catch (const esprom::FlashError& error) {
        outcome.message = error.what();
    }
    outcome.progress = progress.str();
    return outcome;
}

Bytes erased() { return Bytes(simchip::FLASH_SIZE, 0xFF); }

Bytes earlier_content() { return imagebuilder::random_bytes(simchip::FLASH_SIZE, 99); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bar's percentages of the first image, "  42 %" lines, up to its
// "  Écrit : " line: never going back.
bool bar_never_goes_back(const std::string& progress) {
    std::istringstream lines(progress.substr(0, progress.find("  Écrit : ")));
    int last = -1;
    for (std::string line; std::getline(lines, line);) {
        const auto percent = line.find(" %");
        if (!line.starts_with("  ") || percent == std::string::npos || line.find_first_not_of(" 0123456789") != percent + 1) continue;
        const int value = std::stoi(line.substr(0, percent));
        if (value < last) return false;
        last = value;
    }
    return last == 100;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A real-form application of 128 KiB that compresses like one.
Region compressible_application() { return {0x10000, imagebuilder::application_around(code_like(128 * 1024, 7), 128 * 1024)}; }

}  // namespace

TEST(CompressedWrites, RoundTripForTheShapesOfStreamThatMatter) {
    struct Case {
        const char* name;
        std::vector<Region> regions;
        unsigned raw_blocks;  // the stretches' parts under a 32 KiB chunk, in 4 KiB blocks
        bool all_raw = false;
    };
    const std::vector<Case> cases = {
        {"an erased-looking run, the largest expansion", {{DATA_AT, Bytes(256 * 1024, 0xFF)}}, 0},
        {"a stream whose last piece is 1 byte", {{DATA_AT, with_last_piece(64 * 1024, 1)}}, 0},
        {"a stream of whole pieces", {{DATA_AT, with_last_piece(64 * 1024, PIECE)}}, 0},
        {"a chunk, then less than a chunk", {{DATA_AT, code_like(40 * 1024 + 5, 3)}}, 3},
        {"a run of one sector", {{DATA_AT, code_like(SECTOR, 3)}}, 1, true},
        // The bootloader (24 KiB) and the table (3 KiB) are under a chunk;
        // the application's last stretch has 12 KiB and 77 bytes after its
        // chunk: in blocks of 4 KiB.
        {"the three images of a usual project",
         {{0x1000, imagebuilder::bootloader_around(code_like(20 * 1024, 4), 24 * 1024)},
          {0x8000, imagebuilder::partition_table(imagebuilder::single_app_partitions())},
          {0x10000, imagebuilder::application_around(code_like(300 * 1024, 5), 300 * 1024 + 77)}},
         6 + 1 + 4},
    };
    const Bytes before = earlier_content();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job(c.regions);
        simchip::Config config;
        config.initial_flash = before;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = run(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_TRUE(chip.flash() == job.expected_flash(before));
        EXPECT_EQ(chip.stats().flash_data_blocks - chip.stats().compressed_blocks, c.raw_blocks);
        const bool compressed = chip.stats().compressed_blocks > 0;
        EXPECT_EQ(compressed, !c.all_raw);
        EXPECT_EQ(contains(outcome.progress, "(compressés en "), compressed) << outcome.progress;
    }
}

// The loader programs the 32 KiB chunk a stream ends in whole, and one chunk
// more after a stream that ends on a chunk's end: what lies after a
// compressed image (here, filled sectors) stays as it was.
TEST(CompressedWrites, TheDataAfterACompressedImageStaysAsItWas) {
    for (const std::size_t size : {std::size_t{64 * 1024}, std::size_t{100 * 1024}}) {
        SCOPED_TRACE(size);
        const Job job({{DATA_AT, code_like(size, 11)}});
        simchip::Config config;
        config.initial_flash = earlier_content();
        simchip::SimulatedChip chip(config);
        const Outcome outcome = run(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_GT(chip.stats().compressed_blocks, 0u);
        const auto after = [&](const Bytes& flash) {
            return Bytes(flash.begin() + DATA_AT + static_cast<std::ptrdiff_t>(size), flash.begin() + DATA_AT + 0x20000 + 0x8000);
        };
        EXPECT_TRUE(after(chip.flash()) == after(config.initial_flash));
        EXPECT_TRUE(chip.flash() == job.expected_flash(config.initial_flash));
    }
}

// The compressed size is said where it saves something, and data sent again
// after a lost reply is counted apart, never in it.
TEST(CompressedWrites, TheFiguresSayWhatCompressionSavedAndWhatWasSentAgain) {
    struct Case {
        const char* name;
        Bytes payload;
        long lose_reply_to_block;  // -1: none
        bool shows_compressed;
        bool shows_sent_again;
    };
    for (const Case& c : std::vector<Case>{
             {"machine code", code_like(100 * 1024, 7), -1, true, false},
             {"random bytes, which do not compress", imagebuilder::random_bytes(100 * 1024, 7), -1, false, false},
             {"random bytes on a line that loses a reply", imagebuilder::random_bytes(100 * 1024, 7), 3, false, true},
             {"machine code on a line that loses a reply", code_like(100 * 1024, 7), 3, true, true},
         }) {
        SCOPED_TRACE(c.name);
        const Job job({{0x10000, imagebuilder::application_around(c.payload, c.payload.size() + 77)}});
        simchip::Config config;
        config.faults.lose_reply_to_block = c.lose_reply_to_block;
        simchip::SimulatedChip chip(config);
        const Outcome outcome = run(job, chip.device());
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_TRUE(contains(outcome.progress, "  Écrit : 101 Kio ")) << outcome.progress;
        EXPECT_EQ(contains(outcome.progress, "(compressés en "), c.shows_compressed) << outcome.progress;
        EXPECT_EQ(contains(outcome.progress, "de plus envoyés une seconde fois"), c.shows_sent_again) << outcome.progress;
    }
}

TEST(CompressedWrites, AReflashSendsOnlyTheChangedStretchAsItsOwnStream) {
    const Job job({compressible_application()});
    const Bytes holding = job.expected_flash(erased());
    Bytes changed = holding;
    std::fill(changed.begin() + 0x20000 + 10, changed.begin() + 0x20000 + 90, 0x00);
    simchip::Config config;
    config.initial_flash = changed;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = run(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    EXPECT_TRUE(chip.flash() == holding);
    EXPECT_EQ(chip.stats().compressed_begins, 1u);
    EXPECT_LT(chip.stats().compressed_bytes, 64u * 1024 * 3 / 4);
    EXPECT_TRUE(contains(outcome.progress, "Déjà à jour : 64 Kio sur 128 Kio.")) << outcome.progress;
}

TEST(CompressedWrites, FaultsEndInTheRightBytesOrAFailureNeverAWrongSuccess) {
    struct Case {
        const char* name;
        std::function<void(simchip::Faults&)> set;
        bool succeeds;
        std::string progress_says;  // empty: nothing particular
        std::string message_says;
        std::function<void(const simchip::Stats&)> check;
    };
    const Region application = compressible_application();
    const long last_piece = static_cast<long>((esprom::compress_cut(application.bytes).size() + PIECE - 1) / PIECE) - 1;
    // A byte of the application with bit 0 set: a stuck bit there shows.
    long stuck_at = 0x10000 + 5000;
    while ((application.bytes[static_cast<std::size_t>(stuck_at - 0x10000)] & 1) == 0) ++stuck_at;
    const std::vector<Case> cases = {
        {"a piece that does not inflate once: a fresh stream, still compressed",
         [](auto& f) { f.inflate_error_on_block = 2; }, true,
         "  Paquet compressé illisible pour la carte à 0x1", "",
         [](const simchip::Stats& s) { EXPECT_EQ(s.compressed_blocks, s.flash_data_blocks); }},
        {"a stream the loader finds wrong at its end (0C): a fresh stream, still compressed",
         [&](auto& f) { f.stream_error_on_block = last_piece; }, true,
         "  Paquet compressé illisible pour la carte à 0x", "",
         [](const simchip::Stats& s) { EXPECT_EQ(s.compressed_blocks, s.flash_data_blocks); }},
        {"a fresh stream that does not inflate either: that stretch written raw",
         [](auto& f) { f.inflate_error_on_piece = 2; }, true,
         "n'a pas pu décompresser les données à 0x10000, même envoyées de nouveau : cette partie est réécrite sans "
         "compression",
         "", [](const simchip::Stats& s) { EXPECT_GE(s.flash_data_blocks - s.compressed_blocks, 16u); }},
        {"a loader without the compressed commands: raw", [](auto& f) { f.lacks_compressed_download = true; }, true,
         "Le chargeur de la carte ne prend pas les données compressées : écriture sans compression.", "",
         [](const simchip::Stats& s) {
             EXPECT_EQ(s.compressed_blocks, 0u);
             EXPECT_EQ(s.flash_data_blocks, 32u);
         }},
        {"a byte lost in a compressed write: rewritten raw", [](auto& f) { f.miswrite_on_block = 2; }, true,
         "ne correspond pas au fichier : cette partie est réécrite sans compression", "", [](const simchip::Stats&) {}},
        {"a bit the flash does not keep: the usual failure", [&](auto& f) { f.corrupt_flash_at = stuck_at; }, false,
         "ne correspond pas au fichier : cette partie est réécrite sans compression",
         "La vérification de « image0.bin » a échoué", [](const simchip::Stats&) {}},
    };
    const Job job({application});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config;
        c.set(config.faults);
        simchip::SimulatedChip chip(config);
        const Outcome outcome = run(job, chip.device());
        EXPECT_EQ(outcome.succeeded, c.succeeds) << outcome.message;
        if (c.succeeds) {
            EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
        }
        if (!c.progress_says.empty()) {
            EXPECT_TRUE(contains(outcome.progress, c.progress_says)) << outcome.progress;
        }
        if (!c.message_says.empty()) {
            EXPECT_TRUE(contains(outcome.message, c.message_says)) << outcome.message;
        }
        c.check(chip.stats());
    }
}

TEST(CompressedWrites, NoCompressSendsRawBlocksAsTheTraceShows) {
    const Job job({compressible_application()});
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "default" : "--no-compress");
        simchip::SimulatedChip chip;
        const auto trace = job.dir() / (compress ? "compressed.txt" : "raw.txt");
        std::vector<std::string> options = {"--trace", trace.string()};
        if (!compress) options.push_back("--no-compress");
        const Outcome outcome = run(job, chip.device(), options);
        ASSERT_TRUE(outcome.succeeded) << outcome.message;
        const std::string traced = read_text(trace);
        EXPECT_EQ(contains(traced, "> FLASH_DEFL_BEGIN"), compress);
        EXPECT_EQ(contains(traced, "> FLASH_DEFL_DATA size="), compress);
        EXPECT_EQ(contains(traced, " bytes expanding to "), compress);
        EXPECT_EQ(contains(traced, "> FLASH_DATA size="), !compress);
        EXPECT_EQ(chip.stats().compressed_blocks == 0, !compress);
        EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
    }
}

// One fault on the line, raw and compressed: a block damaged, a reply lost
// or late, both at once, a block damaged in a way its checksum misses, a
// command's reply lost twice, FLASH_DEFL_BEGIN refused once. Each ends in
// the file's bytes, verified, at the first speed, the user told in one
// line; what is repaired in place costs no erase more than a clean run.
TEST(LineFaults, EachIsRepairedAndTheUserReadsOneLine) {
    const Region application = compressible_application();
    const Job job({application});
    // The first stretch's stream, piece by piece: the first piece whose
    // bytes land past the loader's first 32 KiB chunk.
    const auto stretch = std::span(application.bytes).first(0x10000);
    const Bytes stream = esprom::compress_cut(stretch);
    esprom::Inflater inflater;
    std::uint64_t inflated = 0;
    long past_chunk = 0;
    for (std::size_t at = 0; inflated < 0x8000; at += 4096, ++past_chunk) {
        inflated += inflater.feed(std::span(stream).subspan(at, std::min<std::size_t>(4096, stream.size() - at)));
    }
    // What a clean line costs, raw and compressed.
    const auto clean = [&](bool compress) {
        simchip::SimulatedChip chip;
        const Outcome outcome = run(job, chip.device(), compress ? std::vector<std::string>{} : std::vector<std::string>{"-u"});
        EXPECT_TRUE(outcome.succeeded) << outcome.message;
        return chip.stats();
    };
    const simchip::Stats clean_raw = clean(false);
    const simchip::Stats clean_compressed = clean(true);
    EXPECT_EQ(clean_raw.flash_data_blocks, 32u);
    struct Case {
        const char* name;
        bool compress;
        std::function<void(simchip::Faults&)> set;
        std::string told;          // "": nothing said
        unsigned more_begins = 0;  // FLASH_BEGIN and FLASH_DEFL_BEGIN past a clean run's
        int more_blocks = -1;      // raw data blocks past a clean run's (-1: not counted)
    };
    // Raw: block 17 lands at 0x21000.
    const long block = 17;
    const unsigned last_md5 = clean_raw.md5_requests - 1;
    const std::vector<Case> cases = {
        {"raw, a damaged block", false, [&](auto& f) { f.bad_checksum_on_block = block; },
         "  Paquet abîmé sur la liaison : renvoyé.\n", 0, 1},
        {"raw, a lost reply", false, [&](auto& f) { f.lose_reply_to_block = block; },
         "  Réponse de la carte perdue : paquet renvoyé.\n", 0, 1},
        // Past the block's wait on a line that answers within milliseconds, within its margin.
        {"raw, a reply late by 0.6 s", false,
         [&](auto& f) {
             f.late_reply_to_block = block;
             f.late_reply_by = 600ms;
         },
         "  Réponse de la carte arrivée en retard : écriture poursuivie.\n", 0, 0},
        // Past its margin too: settled by the block sent again, as a lost one.
        {"raw, a reply late by 1.5 s", false, [&](auto& f) { f.late_reply_to_block = block; },
         "  Réponse de la carte perdue : paquet renvoyé.\n", 0, 1},
        {"raw, a reply late by 3 s", false,
         [&](auto& f) {
             f.late_reply_to_block = block;
             f.late_reply_by = 3000ms;
         },
         "  Réponse de la carte perdue : paquet renvoyé.\n", 0, 1},
        {"raw, a damaged block whose reply is lost", false,
         [&](auto& f) {
             f.bad_checksum_on_block = block;
             f.lose_reply_to_block = block;
         },
         "  Réponse de la carte perdue : paquet renvoyé.\n", 0, 2},
        {"raw, a damaged block its checksum misses", false, [&](auto& f) { f.blind_damage_on_block = block; },
         "  Ce qui a été écrit à 0x10000 ne correspond pas au fichier : réécrit à partir de 0x21000.\n", 1, 32 - 17},
        {"raw, FLASH_BEGIN's reply lost twice", false, [](auto& f) { f.lose_reply_to_begins = {0, 1}; }, "", 2, 0},
        {"raw, the last MD5's reply lost twice", false, [&](auto& f) { f.lose_reply_to_md5s = {last_md5, last_md5 + 1}; },
         "", 0, 0},
        {"compressed, a damaged piece", true, [&](auto& f) { f.bad_checksum_on_block = past_chunk; },
         "  Paquet abîmé sur la liaison : renvoyé.\n"},
        {"compressed, a lost reply", true, [&](auto& f) { f.lose_reply_to_block = past_chunk; },
         "  Réponse de la carte perdue : paquet renvoyé.\n"},
        {"compressed, a reply late by 1.5 s", true, [&](auto& f) { f.late_reply_to_block = past_chunk; },
         "  Réponse de la carte perdue : paquet renvoyé.\n"},
        {"compressed, FLASH_DEFL_BEGIN refused once", true, [](auto& f) { f.invalid_begin_at = 0; }, "", 1},
        {"compressed, FLASH_DEFL_BEGIN's reply lost twice", true, [](auto& f) { f.lose_reply_to_begins = {0, 1}; }, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simchip::Config config;
        c.set(config.faults);
        simchip::SimulatedChip chip(config);
        const Outcome outcome = run(job, chip.device(), c.compress ? std::vector<std::string>{} : std::vector<std::string>{"-u"});
        ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
        EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
        if (!c.told.empty()) {
            EXPECT_TRUE(contains(outcome.progress, c.told)) << outcome.progress;
        }
        EXPECT_TRUE(contains(outcome.progress, "Vérification : contenu identique au fichier.")) << outcome.progress;
        EXPECT_TRUE(bar_never_goes_back(outcome.progress)) << outcome.progress;
        EXPECT_FALSE(contains(outcome.progress, "envoi repris")) << outcome.progress;
        EXPECT_FALSE(contains(outcome.progress, "La liaison ne tient pas")) << outcome.progress;
        EXPECT_FALSE(contains(outcome.progress, "décompresser")) << outcome.progress;
        EXPECT_FALSE(contains(outcome.progress, "sans compression")) << outcome.progress;
        const simchip::Stats stats = chip.stats();
        const simchip::Stats& reference = c.compress ? clean_compressed : clean_raw;
        EXPECT_EQ(stats.flash_begins, reference.flash_begins + c.more_begins);
        EXPECT_EQ(stats.compressed_blocks == stats.flash_data_blocks, c.compress);
        if (c.more_blocks >= 0) {
            EXPECT_EQ(stats.flash_data_blocks, reference.flash_data_blocks + static_cast<unsigned>(c.more_blocks));
        }
    }
}

// Two faults on one piece, its reply lost and its data damaged: the loader's
// 05 to the same piece again reads as "taken", the stream goes on without
// it, and the loader cannot inflate what follows: a fresh stream from where
// the flash holds the stretch, and the bytes verified. (Whether the loader
// notices a missing piece at the next one depends on the bytes: it does
// for piece 2 of this stream; where it does not, the image's MD5 does and
// the stretch is written raw.)
TEST(LineFaults, APieceDamagedWhoseReplyIsLostEndsInAFreshStream) {
    const Job job({compressible_application()});
    simchip::Config config;
    config.faults.bad_checksum_on_block = 2;
    config.faults.lose_reply_to_block = 2;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = run(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
    EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
    EXPECT_TRUE(contains(outcome.progress, "  Réponse de la carte perdue : paquet renvoyé.\n")) << outcome.progress;
    EXPECT_TRUE(contains(outcome.progress, "  Paquet compressé illisible pour la carte à 0x")) << outcome.progress;
    EXPECT_TRUE(contains(outcome.progress, ", sans doute abîmé sur la liaison : envoi repris à 0x10000.\n")) << outcome.progress;
    EXPECT_TRUE(contains(outcome.progress, "Vérification : contenu identique au fichier.")) << outcome.progress;
    EXPECT_EQ(chip.stats().compressed_blocks, chip.stats().flash_data_blocks);
}

TEST(LineFaults, PiecesDamagedAtEverySendAreWrittenSlowerAndStayCompressed) {
    // Every piece arrives damaged above 230400: a few restarts from the same
    // place, then the slower speed, where the stretch goes through compressed.
    const Job job({compressible_application()});
    simchip::Config config;
    config.faults.damaged_above_baud = 230400;
    config.faults.only_data_damaged = true;
    simchip::SimulatedChip chip(config);
    const Outcome outcome = run(job, chip.device());
    ASSERT_TRUE(outcome.succeeded) << outcome.message << outcome.progress;
    EXPECT_TRUE(chip.flash() == job.expected_flash(erased()));
    EXPECT_TRUE(contains(outcome.progress, "  Paquet abîmé sur la liaison à 0x10000 : envoi repris à 0x10000.")) << outcome.progress;
    EXPECT_TRUE(contains(outcome.progress, "La liaison ne tient pas 460800 bauds : écriture à 230400 bauds, plus lente."))
        << outcome.progress;
    EXPECT_FALSE(contains(outcome.progress, "décompresser")) << outcome.progress;
    EXPECT_EQ(chip.stats().compressed_blocks, chip.stats().flash_data_blocks);
    // At 460800 the first stream begun, then restarted four times; at 230400
    // the two stretches.
    EXPECT_EQ(chip.stats().compressed_begins, 5u + 2u);
    EXPECT_EQ(chip.stats().repeated_sequences, 0u);
}

TEST(SilentErase, AChipThatStopsDuringTheEraseIsToldItStoppedThereAfterTheMemoryWasTouched) {
    const Job job({compressible_application()});
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "compressed" : "raw");
        simchip::Config config;
        config.faults.stop_answering_at_begin = 0;
        simchip::SimulatedChip chip(config);
        const std::vector<esprom::ImageRequest> requests = {{0x10000, (job.dir() / "image0.bin").string()}};
        const auto images = esprom::prepare_images(requests);
        std::ostringstream said;
        esprom::TextProgress progress(said, false);
        const esprom::WriteSettings settings{.compress = compress, .erase_seconds_per_mb = 1.0, .least_erase_timeout = 1200ms};
        std::string message;
        try {
            const auto line = esprom::open_serial_line(chip.device(), esprom::ROM_BAUD);
            esprom::run_session(*line, chip.device(), 460800, images, progress, esprom::Trace::none(), settings);
        } catch (const esprom::FlashError& error) {
            message = error.what();
        }
        EXPECT_TRUE(contains(message, "La carte ne répond plus : elle s'est arrêtée pendant l'effacement de « image0.bin » à 0x10000. "
                                      "Vérifiez son alimentation et son câble USB"))
            << message;
        EXPECT_TRUE(contains(message, "La mémoire de la carte a été réécrite en partie")) << message;
        EXPECT_FALSE(contains(message, "bauds")) << message;
        // A sign of life while waiting: the erase said, then a dot a second.
        EXPECT_TRUE(contains(said.str(), "  Effacement de « image0.bin » à 0x10000 en cours.")) << said.str();
        EXPECT_EQ(chip.stats().flash_begins, 1u);
    }
}

TEST(CompressedWrites, AStretchThatNoLongerCompressesAsMeasuredIsNeverWritten) {
    const Job job({compressible_application()});
    const std::vector<esprom::ImageRequest> requests = {{0x10000, (job.dir() / "image0.bin").string()}};
    const auto images = esprom::prepare_images(requests);
    // The same size and time, other bytes: changed in place after the pass
    // that measured it, where no check of the file's size or time can see it.
    const auto path = job.dir() / "image0.bin";
    const auto time = std::filesystem::last_write_time(path);
    testsupport::write_file(path, std::string(128 * 1024, 'x'));
    std::filesystem::last_write_time(path, time);
    simchip::SimulatedChip chip;
    std::ostringstream said;
    esprom::TextProgress progress(said, false);
    std::string message;
    try {
        const auto line = esprom::open_serial_line(chip.device(), esprom::ROM_BAUD);
        esprom::run_session(*line, chip.device(), 460800, images, progress);
    } catch (const esprom::FlashError& error) {
        message = error.what();
    }
    EXPECT_TRUE(contains(message, "La compression de « image0.bin » à 0x10000 donne ")) << message;
    EXPECT_TRUE(contains(message, "Rien n'est écrit à cet endroit.")) << message;
    EXPECT_EQ(chip.stats().flash_begins, 0u);
    EXPECT_EQ(chip.stats().flash_data_blocks, 0u);
}
