// The shipped programs run as processes: esp32-rom-flash's exit statuses and
// flash-console-demo with each of its boards.
#include "simulator/simulated_chip.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::run_process;

namespace {

namespace ib = imagebuilder;

std::string file_text(const fs::path& path) { return testsupport::read_file(path); }

// Copies by iterators, so zero bytes inside an image are kept and the length is exact.
std::string text_of(const ib::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// `size` bytes of `fill` in an application of the same length.
std::string application_of(std::size_t size, char fill) {
    // The parentheses matter: Bytes(size, fill) is that many copies of the byte, where braces
    // would make a list of two values. The cast keeps the byte 0xC0 even where char is signed.
    return text_of(ib::application_around(ib::Bytes(size, static_cast<std::uint8_t>(fill)), size));
}

// The size is tested first, since compare() throws when the offset is past the end. A memory too
// short to hold the image gives false, and the test fails normally.
bool holds_at(const std::string& flash, std::size_t offset, const std::string& image) {
    return flash.size() >= offset + image.size() && flash.compare(offset, image.size(), image) == 0;
}

}  // namespace

TEST(RomFlashCommand, WritesAndExitsZero) {
    testsupport::TempDir dir;
    // 0xC0 is the byte that delimits frames in the serial protocol, so nearly all of this content
    // has to be escaped on the way. The 5 bytes beyond 40 KiB leave a last block that is not full.
    const std::string image = application_of(40 * 1024 + 5, '\xC0');
    testsupport::write_file(dir.path() / "fw.bin", image);
    simchip::SimulatedChip chip;
    const auto result = run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(), "--baud",
                                              "921600", "--no-stub", "write-flash", "0x10000",
                                              (dir.path() / "fw.bin").string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Vitesse : 921600 bauds"), std::string::npos);
    const auto flash = chip.flash();
    EXPECT_TRUE(holds_at(std::string(flash.begin(), flash.end()), 0x10000, image));
}

TEST(RomFlashCommand, FailureGoesToStandardErrorWithStatusOne) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.path() / "fw.bin", application_of(1000, 'f'));
    simchip::Config config;
    // The chip answers, but with the identification of an ESP32-S3, so the refusal comes after the
    // connection and before any writing.
    config.faults.magic = simchip::ESP32S3_MAGIC;
    simchip::SimulatedChip chip(config);
    const auto result = run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(),
                                              "write-flash", "0x10000", (dir.path() / "fw.bin").string()}});
    EXPECT_EQ(result.status, 1);
    // The whole of standard error is compared: the cause, what to do with the board, then the
    // state of its memory, with nothing before or after.
    EXPECT_EQ(result.err,
              "La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine.\n"
              "Appuyez sur le bouton EN/RESET de la carte pour la redémarrer.\n"
              "La mémoire de la carte n'a pas été modifiée.\n");
}

TEST(RomFlashCommand, ATruncatedApplicationIsRefusedBeforeThePortIsOpened) {
    testsupport::TempDir dir;
    std::string image = application_of(100 * 1024, 'f');
    // Its header still describes the full 100 KiB. The 60 KiB left are the 61 440 bytes quoted in
    // the message below.
    image.resize(60 * 1024);  // a copy cut short
    testsupport::write_file(dir.path() / "fw.bin", image);
    simchip::SimulatedChip chip;
    const auto result = run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(), "--baud",
                                              "460800", "--no-stub", "write-flash", "0x10000",
                                              (dir.path() / "fw.bin").string()}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Le fichier « fw.bin » est incomplet : il a été coupé pendant une copie ou un "
                                       "téléchargement (61 440 octets, l'image en annonce au moins "))
        << result.err;
    // Neither a session nor the start of a write was seen by the chip: the file is judged before
    // the board is contacted.
    EXPECT_EQ(chip.stats().sessions, 0u);
    EXPECT_EQ(chip.stats().flash_begins, 0u);
}

TEST(RomFlashCommand, ForceWritesAFileAwayFromItsPlaceButNeverADamagedOne) {
    testsupport::TempDir dir;
    const std::string bootloader = text_of(ib::bootloader({}));
    std::string damaged = bootloader;
    // Flipping one bit changes the byte whatever its value. The length stays the same, so the file
    // is refused as damaged and not as incomplete.
    damaged[damaged.size() - 33] ^= 0x01;  // the checksum byte, before the 32-byte digest
    testsupport::write_file(dir.path() / "bootloader.bin", bootloader);
    testsupport::write_file(dir.path() / "damaged.bin", damaged);
    simchip::SimulatedChip chip;
    // Both files go to 0x10000, an application's place, with the same --force. Only the soundness
    // of the content differs between the two runs.
    const auto write = [&](const char* file) {
        return run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", chip.device(), "--force", "write-flash",
                                     "0x10000", (dir.path() / file).string()}});
    };
    const auto forced = write("bootloader.bin");
    EXPECT_EQ(forced.status, 0) << forced.err;
    // The force option turns the refusal into a warning, on standard output, and the writing goes
    // on.
    EXPECT_TRUE(forced.out.starts_with("Attention (--force) : le fichier « bootloader.bin » n'est pas une application : "
                                       "c'est un bootloader, qui s'écrit à l'adresse 0x1000"))
        << forced.out;
    const auto flash = chip.flash();
    EXPECT_TRUE(holds_at(std::string(flash.begin(), flash.end()), 0x10000, bootloader));

    const auto refused = write("damaged.bin");
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Le fichier « damaged.bin » est abîmé : son contenu ne correspond pas à sa somme de contrôle"))
        << refused.err;
    // The one session is that of the forced write; the damaged file was refused without contacting
    // the chip.
    EXPECT_EQ(chip.stats().sessions, 1u);
}

TEST(RomFlashCommand, MalformedCommandLineGivesUsageAndStatusTwo) {
    // 0x10800 falls in the middle of the 4 KiB flash sector that starts at 0x10000, and flash is
    // erased by whole sectors. The command line is judged first: neither /dev/null as a port nor
    // the absence of fw.bin is what gets reported.
    const auto result = run_process({.argv = {ESP32_ROM_FLASH, "--chip", "esp32", "--port", "/dev/null",
                                              "write-flash", "0x10800", "fw.bin"}});
    // Status 2 is for a command line that cannot be used, 1 for a flashing that failed. The usage
    // text follows the error only in the first case.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Adresse invalide : « 0x10800 »")) << result.err;
    EXPECT_NE(result.err.find("Utilisation : esp32-rom-flash --chip esp32 --port PORT"), std::string::npos);
}

TEST(RomFlashCommand, VersionAndHelpAloneAnswerOnStandardOutput) {
    const auto version = run_process({.argv = {ESP32_ROM_FLASH, "--version"}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "esp32-rom-flash " PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const auto help = run_process({.argv = {ESP32_ROM_FLASH, "--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Utilisation : esp32-rom-flash --chip esp32 --port PORT")) << help.out;
    EXPECT_NE(help.out.find("esp32-rom-flash --version"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    // Among other arguments they are no options of a flashing request.
    for (const char* option : {"--version", "--help"}) {
        // Each option is put first, where it would be the easiest to mistake for a request on its
        // own.
        SCOPED_TRACE(option);
        const auto mixed = run_process({.argv = {ESP32_ROM_FLASH, option, "--chip", "esp32", "--port", "/dev/null",
                                                 "write-flash", "0x10000", "fw.bin"}});
        EXPECT_EQ(mixed.status, 2);
        EXPECT_EQ(mixed.out, "");
        EXPECT_TRUE(mixed.err.starts_with("Option inconnue : « " + std::string(option) + " »")) << mixed.err;
    }
}

TEST(DemoFolder, ItsSampleImagesAreNotBesideTheRealPrograms) {
    // Run there with a real board, the real programs would write the demo's files into it.
    const fs::path programs = fs::path(ESP32_ROM_FLASH).parent_path();
    const fs::path demo = fs::path(FLASH_CONSOLE_DEMO).parent_path();
    // Compared in canonical form, so that two spellings of one folder, or a link to it, do not
    // pass for two folders.
    EXPECT_NE(fs::canonical(programs), fs::canonical(demo));
    for (const char* image : {"bootloader.bin", "partitions.bin", "firmware.bin"}) {
        EXPECT_FALSE(fs::exists(programs / image)) << image;
        // Shows that the names checked are still those of the demo's images; otherwise the check
        // above could succeed on names nobody uses.
        EXPECT_TRUE(fs::exists(demo / image)) << image;
    }
}

// The demo copied into a folder of its own, with its images beside it.
class Demo : public ::testing::Test {
protected:
    // Runs before each test. The copy matters because the demo reads its images beside itself and
    // leaves its memory dump there: each test can change both without touching the build folder.
    void SetUp() override {
        fs::copy_file(FLASH_CONSOLE_DEMO, dir.path() / "flash-console-demo");
        fs::permissions(dir.path() / "flash-console-demo", fs::perms::owner_all);
        for (const auto& [name, content] : images) testsupport::write_file(dir.path() / name, content);
    }

    // Runs the demo to its end with the given answers as its input. A null board is passed as no
    // value, not as an empty name, and the demo then takes its default board.
    testsupport::ProcessResult run(const char* board, const std::string& input) {
        ProcessOptions options;
        options.argv = {(dir.path() / "flash-console-demo").string()};
        options.env["DEMO_BOARD"] = board ? std::optional<std::string>(board) : std::nullopt;
        options.env["DEMO_SPEED"] = "fast";  // outcomes only: no need for a real board's pace
        options.input = input;
        options.cwd = fs::temp_directory_path();  // the images are found beside the program, not here
        return run_process(options);
    }

    // The whole memory of the simulated board, as the demo left it beside itself. It has to be
    // read after the run it is to describe, and again after the next one.
    std::string dump() { return file_text(dir.path() / "flash-dump.bin"); }

    testsupport::TempDir dir;
    // Both what SetUp writes to disk and what the tests then look for in the memory. A test that
    // replaces a file has to change the entry too if it compares them afterwards.
    std::map<std::string, std::string> images = {
        {"bootloader.bin", text_of(ib::bootloader_around(ib::Bytes(24 * 1024, 'B'), 24 * 1024))},
        {"partitions.bin", text_of(ib::partition_table(ib::single_app_partitions()))},
        {"firmware.bin", application_of(150 * 1024 + 9, 'F')},
    };
};

TEST_F(Demo, FlashesBothPlansIntoTheSimulatedBoard) {
    {
        SCOPED_TRACE("plan 2");
        // 2 chooses the plan, "oui" confirms it, and the empty line answers the closing pause.
        // Plan 1 below is given no confirmation.
        const auto result = run(nullptr, "2\noui\n\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Port détecté : /dev/pts/"), std::string::npos);
        EXPECT_NE(result.out.find("✅ Téléversement terminé !"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("\n  firmware.bin : « blink » version 1.0.3, compilé le 12/12/2026 à 10:11 (SDK v5.1.2)\n"),
                  std::string::npos)
            << result.out;
        const std::string flash = dump();
        EXPECT_EQ(flash.size(), 4u * 1024 * 1024);
        EXPECT_TRUE(holds_at(flash, 0x1000, images["bootloader.bin"]));
        EXPECT_TRUE(holds_at(flash, 0x8000, images["partitions.bin"]));
        EXPECT_TRUE(holds_at(flash, 0x10000, images["firmware.bin"]));
        // The 4 KiB below the bootloader must still be erased, which shows that the first image
        // did not start too early.
        EXPECT_TRUE(holds_at(flash, 0, std::string(0x1000, '\xFF')));
    }
    {
        SCOPED_TRACE("plan 1");
        const auto result = run("esp32", "1\n\n");
        EXPECT_EQ(result.status, 0);
        const std::string flash = dump();
        EXPECT_TRUE(holds_at(flash, 0x10000, images["firmware.bin"]));
        // From 0x1000, 0x7000 bytes reach 0x8000, where the partition table starts. They are
        // erased although plan 2 wrote there just before: each run starts from a blank board.
        EXPECT_TRUE(holds_at(flash, 0x1000, std::string(0x7000, '\xFF')));  // the bootloader was not written
    }
}

// Ctrl+C while the board is written: its restart pulse, then what became of
// its memory, as after a failure (the demo's board has the auto-reset circuit).
TEST_F(Demo, CtrlCWhileWritingRestartsTheBoardAndSaysItsMemory) {
    // Bytes that do not compress: the writing lasts long enough to be cut.
    testsupport::write_file(dir.path() / "firmware.bin", text_of(ib::application(ib::random_bytes(150 * 1024, 7))));
    ProcessOptions options;
    options.argv = {(dir.path() / "flash-console-demo").string()};
    options.env["DEMO_BOARD"] = "esp32";
    options.env["DEMO_SPEED"] = std::nullopt;  // a real board's pace: the writing lasts
    options.input = "1\n";
    // The input stays open after the "1", as a keyboard would, so the program does not meet the
    // end of its input while it writes.
    options.close_input = false;
    options.cwd = fs::temp_directory_path();
    // The bar's first quarter line, whatever its figure (26 % when a block
    // of 4 KiB crosses the quarter): it carries the speed.
    options.signal_when_out_holds = " Kio/s)";
    const auto result = run_process(options);
    ASSERT_FALSE(result.timed_out) << result.out;
    // 128 plus 2, the number of SIGINT: the usual status of a program stopped by Ctrl+C.
    EXPECT_EQ(result.status, 130);
    // Being the end of the output, this also shows that no closing pause is asked for after an
    // interruption.
    EXPECT_TRUE(result.out.ends_with("\n\n❌ Téléversement interrompu :\nLa mémoire de la carte a été réécrite en partie : "
                                     "relancez le téléversement avant d'utiliser la carte.\n"))
        << result.out;
}

TEST_F(Demo, ReadsItsCommandLineAsTheConsoleDoes) {
    ProcessOptions options;
    options.argv = {(dir.path() / "flash-console-demo").string(), "--version"};
    // No board is needed to answer either option. The same options serve both runs; only the
    // arguments are replaced.
    options.env["DEMO_BOARD"] = "none";
    const auto version = run_process(options);
    // The demo gives the console's name and not its own, as it reads its command line with the
    // same rules.
    EXPECT_EQ(version.out, "flash-console " PROJECT_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    options.argv = {(dir.path() / "flash-console-demo").string(), "--verbose"};
    const auto unknown = run_process(options);
    EXPECT_EQ(unknown.out, "");
    EXPECT_TRUE(unknown.err.starts_with("Option inconnue : « --verbose ».\nUtilisation :\n")) << unknown.err;
    EXPECT_EQ(unknown.status, 2);
}

TEST_F(Demo, ATruncatedFirmwareEndsWithTheFailureTextAndNothingWritten) {
    // The entry is shortened first and then written over the file from SetUp, so both hold the
    // same half of the firmware.
    images["firmware.bin"].resize(images["firmware.bin"].size() / 2);
    testsupport::write_file(dir.path() / "firmware.bin", images["firmware.bin"]);
    const auto result = run(nullptr, "1\n\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("\n❌ Échec du téléversement :\nLe fichier « firmware.bin » est "
                              "incomplet : il a été coupé pendant une copie ou un téléchargement ("),
              std::string::npos)
        << result.out;
    // The connection step was never announced: the file was refused before the board was
    // contacted.
    EXPECT_EQ(result.out.find("Connexion à la carte"), std::string::npos) << result.out;
    // A dump is left even after a failure, and each of its 4 Mio is still erased.
    EXPECT_EQ(dump(), std::string(4 * 1024 * 1024, '\xFF'));
}

TEST_F(Demo, EachBoardEndsAsAUserWouldExpect) {
    struct Case {
        const char* board;
        std::string says;
        int status;
    };
    // The texts stop where the output starts to vary, such as the number of the pseudo-terminal.
    // The flaky board is expected to end in success despite its faults.
    const std::vector<Case> cases = {
        {"none", "❌ Aucun port série détecté.\nAppuyez sur Entrée pour terminer...", 1},
        {"silent", "❌ Échec du téléversement :\nLa carte ne répond pas sur « /dev/pts/", 1},
        {"esp32s3", "❌ Échec du téléversement :\nLa puce de cette carte est un ESP32-S3", 1},
        {"flaky", "✅ Téléversement terminé !", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board);
        // The same answers serve each board. With no port there is no plan to choose, and the
        // closing pause takes the first line.
        const auto result = run(c.board, "1\n\n");
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
        // Only a successful run has something to find in memory; for the others the text and the
        // status are the whole outcome.
        if (c.status == 0) {
            EXPECT_TRUE(holds_at(dump(), 0x10000, images["firmware.bin"]));
        }
    }
}
