// The programs a user runs, on the real ROM: flash-console given the port,
// answered at a terminal through menu 2, and flash-station with two boards.
#include "rom_machine/rom_cases.hpp"
#include "support/csv.hpp"
#include "support/terminal_session.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

namespace rommachine {
namespace {

namespace fs = std::filesystem;
namespace ib = imagebuilder;

// A program copied into a folder of its own, the three images beside it.
class RealRomPrograms : public RealRom {
protected:
    // The copy keeps what the program looks for or writes beside itself inside `dir`, away from
    // the build's own folder. Returns the path to run.
    fs::path program(const char* built, const char* name) {
        const fs::path copy = dir.path() / name;
        fs::copy_file(built, copy);
        fs::permissions(copy, fs::perms::owner_all);
        for (const auto& [file, image] : images) testsupport::write_file(dir.path() / file, std::string(image.bytes.begin(), image.bytes.end()));
        return copy;
    }

    // Looks only at each image's own range, not at the flash around it. EXPECT lets one run report
    // every image that differs.
    void expect_images_in(const Bytes& flash) {
        for (const auto& [file, image] : images) {
            EXPECT_EQ(image_difference(flash, image.offset, image.bytes), "same") << file;
        }
    }

    testsupport::TempDir dir;
    // Serves both ends of a test: program() writes these bytes under these names, and
    // expect_images_in() looks for them at these offsets.
    std::map<std::string, testsupport::Region> images = {
        {"bootloader.bin", {0x1000, ib::bootloader_around(compressible_bytes(8 * 1024, 11), 8 * 1024)}},
        {"partitions.bin", {0x8000, ib::partition_table(ib::single_app_partitions())}},
        {"firmware.bin", {0x10000, ib::application_around(compressible_bytes(40 * 1024, 12), 40 * 1024)}},
    };
};

}  // namespace

TEST_F(RealRomPrograms, FlashConsoleGivenThePortWritesTheFullInstallation) {
    const fs::path console = program(FLASH_CONSOLE, "flash-console");
    RomMachine machine(MachineSetup{});
    testsupport::TerminalSession session({console.string(), machine.port()}, {});
    // Each answer is typed only once its prompt has been shown. A prompt that never comes ends the
    // test there, with the screen so far as the message.
    ASSERT_TRUE(session.wait_for("Votre choix : ")) << session.shown();
    session.type("2\r");
    ASSERT_TRUE(session.wait_for("Voulez-vous continuer ? (OUI/NON) : ")) << session.shown();
    // Lower case on purpose of the check: the prompt shows OUI, and the upload must still go
    // ahead.
    session.type("oui\r");
    ASSERT_TRUE(session.wait_for("Appuyez sur Entrée pour terminer...")) << session.shown();
    session.type("\r");
    EXPECT_EQ(session.finish(), 0);
    // Read after finish(), so that the text searched below includes what came after the last key.
    const std::string shown = session.shown();
    EXPECT_NE(shown.find("Connexion à la carte sur « " + machine.port() + " »..."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Puce détectée : ESP32-D0WD-V3, révision v3.1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("✅ Téléversement terminé !"), std::string::npos) << shown;
    expect_images_in(machine.stop_and_read_flash());
}

TEST_F(RealRomPrograms, FlashStationWritesTwoBoardsAtOnce) {
    const fs::path station = program(FLASH_STATION, "flash-station");
    MachineSetup second;
    // Word 2's low half, 30AE, holds the first two MAC bytes and word 1, A4211598, the other four.
    // The remaining words equal D0WD_V3's, so both boards must be reported as the same chip and
    // revision and differ by MAC.
    second.efuse = {0, 0xA4211598, 0x002430AE, 0x0000A200, 0, 0x01100000, 0};  // MAC 30:ae:a4:21:15:98
    RomMachine first_board(MachineSetup{});
    RomMachine second_board(second);
    testsupport::ProcessOptions options;
    options.argv = {station.string(), first_board.port(), second_board.port()};
    // The answers are all given in advance, one per line, as no terminal session waits for prompts
    // here.
    options.input = "2\noui\n0\n";
    options.cwd = fs::temp_directory_path();  // the images are found beside the program
    options.timeout = std::chrono::seconds(120);
    const auto result = testsupport::run_process(options);
    // Checked first, so that a hang is reported as one and not as a wrong exit status.
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Cartes réussies : 2 sur 2.\n"), std::string::npos) << result.out;
    // Each port is paired with the MAC of its own machine: a report that swapped the two boards
    // would fail.
    for (const auto& [port, mac] : {std::pair{first_board.port(), std::string("a1:b2:1e:2d:3c:4b")},
                                    std::pair{second_board.port(), std::string("30:ae:a4:21:15:98")}}) {
        // A machine has no modem lines: each board is then told to press EN/RESET.
        EXPECT_NE(result.out.find("✅ « " + port + " » (ESP32-D0WD-V3, " + mac + ") : téléversement terminé. Appuyez sur "
                                  "le bouton EN/RESET"),
                  std::string::npos)
            << result.out;
    }
    // Read from the program's folder although the process ran in another one: the journal must
    // follow the program, not the working directory.
    const std::string journal = testsupport::csv_unquoted(testsupport::read_file(dir.path() / "flash-station-journal.csv"));
    // The semicolons at both ends make the first and last values match as whole fields, not as
    // parts of longer ones.
    EXPECT_NE(journal.find(";a1:b2:1e:2d:3c:4b;ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;"), std::string::npos) << journal;
    EXPECT_NE(journal.find(";30:ae:a4:21:15:98;ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;"), std::string::npos) << journal;
    // Both machines ran during the same upload, and each must hold the full set of images in its
    // own flash file.
    expect_images_in(first_board.stop_and_read_flash());
    expect_images_in(second_board.stop_and_read_flash());
}

}  // namespace rommachine
