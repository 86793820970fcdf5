// The archives scripts/package.sh wrote, taken as a user takes them: each is
// unpacked into a fresh folder whose name has accents and spaces, and its
// programs run on their platform (here natively, under qemu-user, under
// Wine): they give the archive's version, start, and flash the simulated chip.
#include "simulator/simulated_chip.hpp"
#include "support/csv.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/wine_com_port.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessResult;

namespace {

// Both the archive's file name and the single folder inside it are built from this.
// PROJECT_VERSION has to be a string literal, since the two are joined at compile time.
const std::string FOLDER = "flash-console-" PROJECT_VERSION;
// What flash memory reads where nothing was programmed. The flasher test searches for the first
// byte that differs from it to find where writing began and ended.
constexpr char ERASED = '\xFF';

// One row of the table at the end of the tests. The rows are filled by position, so the order of
// the fields here must stay that of the values there.
struct Platform {
    std::string name;    // as in the archive's name
    bool native = false;
    std::string runner;  // what runs its programs here when they are not native; empty: not installed
    bool windows = false;

    // For windows-x86_64 this gives the folder name, then "-windows-x86_64.zip". The digest test
    // at the end spells the same suffixes out by hand, so a change of naming has to be made in
    // both places.
    std::string archive() const { return FOLDER + "-" + name + (windows ? ".zip" : ".tar.gz"); }
    std::string program(const std::string& base) const { return base + (windows ? ".exe" : ""); }
    // A host path as the platform's programs see it.
    std::string path(const fs::path& host) const { return windows ? testsupport::wine_path(host) : host.string(); }
};

// GoogleTest takes only letters, digits and underscores in the name of a parameterised test, so
// "linux-arm64" becomes "linux_arm64".
std::string id_of(const ::testing::TestParamInfo<Platform>& info) {
    std::string id = info.param.name;
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

// The file names of the shipped programs, as this build lists them for the package command.
std::vector<std::string> shipped_programs() {
    // A list that cannot be opened gives no names at all. The folder test would then expect the
    // guide alone and fail on the programs it finds.
    std::ifstream list(SHIPPED_PROGRAMS_LIST);
    std::vector<std::string> names;
    for (std::string line; std::getline(list, line);) {
        // An empty name would add "" or ".exe" to the files expected in the folder.
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

using imagebuilder::application_pattern;
using imagebuilder::bootloader_pattern;
using imagebuilder::pattern;

// Each test runs once per platform, on an archive unpacked afresh into its own temporary folder,
// so the images and journals one test leaves there are not seen by the next.
class Package : public ::testing::TestWithParam<Platform> {
protected:
    void SetUp() override {
        // A missing emulator skips the test, before its archive is even looked for. Skipping or a
        // fatal failure in SetUp keeps the test's body from running, so the bodies can count on an
        // unpacked folder.
        if (!GetParam().native && GetParam().runner.empty()) GTEST_SKIP() << "nothing here runs " << GetParam().name;
        const fs::path archive = fs::path(PACKAGES_DIR) / GetParam().archive();
        // Unlike a missing emulator, a missing archive is a failure: the package command has to
        // run before these tests.
        ASSERT_TRUE(fs::is_regular_file(archive)) << archive << ": run scripts/package.sh first";
        // Neither the accented folder nor its parent exists yet, and tar -C enters a folder
        // without creating it.
        fs::create_directories(unpacked);
        const bool zip = GetParam().windows;
        const auto result = testsupport::run_process(
            {.argv = zip ? std::vector<std::string>{"unzip", "-q", archive.string(), "-d", unpacked.string()}
                         : std::vector<std::string>{"tar", "-xzf", archive.string(), "-C", unpacked.string()}});
        ASSERT_EQ(result.status, 0) << result.err;
    }

    fs::path program(const std::string& base) const { return unpacked / FOLDER / GetParam().program(base); }

    // Runs a program as the platform would and hands back its output and status. A run longer than
    // 120 seconds is marked as a failure here, but the result is still returned, so the caller's
    // own checks show what was printed.
    ProcessResult run(const fs::path& executable, const std::vector<std::string>& args, const std::string& input = "") {
        testsupport::ProcessOptions options;
        // The runner has to come first: qemu-user and Wine take the program to run as their first
        // argument, and pass on what follows it.
        if (!GetParam().runner.empty()) options.argv.push_back(GetParam().runner);
        options.argv.push_back(executable.string());
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.input = input;
        // The working folder is the temporary one, not the unpacked one. A program that finds an
        // image named by no argument has therefore looked beside itself.
        options.cwd = dir.path();
        options.timeout = std::chrono::seconds(120);
        ProcessResult result = testsupport::run_process(options);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    testsupport::TempDir dir;
    // Built from dir.path(), so it must stay declared after dir: members are initialised in the
    // order of their declaration.
    const fs::path unpacked = dir.path() / "Téléchargements" / "Atelier ESP32 d'été";
};

TEST_P(Package, HoldsOneFolderWithTheProgramsAndTheGuide) {
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(unpacked)) top.insert(entry.path().filename().string());
    // Comparing whole sets fails on an extra entry as well as on a missing one, here and for the
    // folder's contents below.
    EXPECT_EQ(top, std::set<std::string>{FOLDER});

    std::set<std::string> expected = {"LISEZMOI.txt"};
    // The list holds the names without extension, so ".exe" is added for the Windows archive.
    for (const std::string& name : shipped_programs()) expected.insert(GetParam().windows ? name + ".exe" : name);
    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator(unpacked / FOLDER)) held.insert(entry.path().filename().string());
    EXPECT_EQ(held, expected);

    if (!GetParam().windows) {
        for (const std::string& name : shipped_programs()) {
            // Only the tar archives are checked for this: without the owner's run bit, a user on
            // Linux could not start the program after unpacking.
            const fs::perms mode = fs::status(program(name)).permissions();
            EXPECT_NE(mode & fs::perms::owner_exec, fs::perms::none) << name << " lost its run bit";
        }
    }

    // The guide: LF on Linux; CRLF and a byte order mark for Notepad on Windows.
    const std::string source = testsupport::read_file(LISEZMOI_SOURCE);
    std::string windows_copy = "\xEF\xBB\xBF";
    // Each LF gains a CR before it: "a\nb\n" becomes "a\r\nb\r\n" after the three bytes of the
    // mark. The comparison is byte for byte, so one line end left unconverted fails it.
    for (const char c : source) windows_copy += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(testsupport::read_file(unpacked / FOLDER / "LISEZMOI.txt"), GetParam().windows ? windows_copy : source);
}

TEST_P(Package, ProgramsGiveTheArchivesVersionAndStart) {
    const auto version = run(program("esp32-rom-flash"), {"--version"});
    EXPECT_EQ(version.out, "esp32-rom-flash " PROJECT_VERSION "\n");
    EXPECT_EQ(version.status, 0) << version.err;

    const auto console_version = run(program("flash-console"), {"--version"});
    EXPECT_EQ(console_version.out, "flash-console " PROJECT_VERSION "\n");
    EXPECT_EQ(console_version.status, 0) << console_version.err;

    // Whatever ports this machine has: with one, 0 cancels; with none, the
    // closing pause takes the line.
    const auto console = run(program("flash-console"), {}, "0\n\n");
    EXPECT_TRUE(console.out.starts_with("Recherche du port ESP32...\n")) << console.out << console.err;
    // Status 0 goes with a cancelled choice, 1 with no port found. Which of them comes depends on
    // the machine, so both are accepted.
    EXPECT_TRUE(console.status == 0 || console.status == 1) << console.status << console.out;

    const auto station_version = run(program("flash-station"), {"--version"});
    EXPECT_EQ(station_version.out, "flash-station " PROJECT_VERSION "\n");
    EXPECT_EQ(station_version.status, 0) << station_version.err;
    // The station is given the single line "0", and must end on the cancellation with status 0,
    // whether or not ports are present.
    const auto station = run(program("flash-station"), {}, "0\n");
    EXPECT_TRUE(station.out.starts_with("Station de flashage ESP32 : ")) << station.out << station.err;
    EXPECT_TRUE(station.out.ends_with("Opération annulée.\n")) << station.out;
    EXPECT_EQ(station.status, 0);
}

TEST_P(Package, FlasherWritesTheSimulatedChipFromTheUnpackedFolder) {
    // The images beside the programs, as a user puts them.
    const fs::path folder = unpacked / FOLDER;
    const std::string bootloader = bootloader_pattern(24000, 11);
    const std::string firmware = application_pattern(200000, 12);
    testsupport::write_file(folder / "bootloader.bin", bootloader);
    testsupport::write_file(folder / "firmware.bin", firmware);

    simchip::SimulatedChip chip;
    // Stays empty on Linux, where the chip's device is used directly. Declared after the chip, it
    // is destroyed before it, so the COM port goes away while the device behind it still exists.
    std::optional<testsupport::WineComPort> com_port;
    std::string port = chip.device();
    if (GetParam().windows) {
        port = "COM5";
        com_port.emplace(port, chip.device());
    }
    const Platform& platform = GetParam();
    // The image paths go through platform.path(), since under Wine the program needs them in its
    // own form. The program's own path stays a host path, as Wine is started from here.
    const auto result = run(program("esp32-rom-flash"),
                            {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub", "write-flash", "0x1000",
                             platform.path(folder / "bootloader.bin"), "0x10000", platform.path(folder / "firmware.bin")});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");

    const std::vector<std::uint8_t> flash = chip.flash();
    const std::string written(flash.begin(), flash.end());
    EXPECT_EQ(written.substr(0x1000, bootloader.size()), bootloader);
    EXPECT_EQ(written.substr(0x10000, firmware.size()), firmware);
    const std::string erased(1, ERASED);
    // Three searches prove that nothing was written outside the images. The first byte that is not
    // 0xFF is at 0x1000; from the bootloader's end the next is at 0x10000; from the firmware's end
    // there is none. This needs images that do not begin with 0xFF.
    EXPECT_EQ(written.find_first_not_of(erased), 0x1000u);
    EXPECT_EQ(written.find_first_not_of(erased, 0x1000 + bootloader.size()), 0x10000u);
    EXPECT_EQ(written.find_first_not_of(erased, 0x10000 + firmware.size()), std::string::npos);
}

TEST_P(Package, StationWritesTheSimulatedChipNamedOnItsCommandLine) {
    const fs::path folder = unpacked / FOLDER;
    const std::string firmware = application_pattern(150000, 13);
    testsupport::write_file(folder / "firmware.bin", firmware);

    simchip::SimulatedChip chip;
    std::optional<testsupport::WineComPort> com_port;
    std::string port = chip.device();
    if (GetParam().windows) {
        port = "COM5";
        com_port.emplace(port, chip.device());
    }
    // Only the port is on the command line: the station has to find firmware.bin beside itself.
    // The answer 1 chooses the firmware alone, as the journal's line below confirms, and 0 then
    // ends the session.
    const auto result = run(program("flash-station"), {port}, "1\n0\n");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The simulated chip's port carries no modem lines: the board is not restarted by the station.
    EXPECT_NE(result.out.find("\n✅ « " + port + " » (ESP32-D0WD-V3, 94:b9:7e:5a:6e:58) : téléversement terminé. Appuyez sur "
                              "le bouton EN/RESET de la carte (ou débranchez-la puis rebranchez-la) pour lancer le nouveau "
                              "programme.\n"),
              std::string::npos)
        << result.out;

    const std::vector<std::uint8_t> flash = chip.flash();
    // The end iterator stays inside the memory read back: 0x10000 plus some 150 000 bytes is far
    // below the chip's 4 Mio.
    EXPECT_EQ(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + firmware.size()), firmware);
    const std::string journal = testsupport::csv_unquoted(testsupport::read_file(folder / "flash-station-journal.csv"));
    // The match starts at the separator before the port, so whatever precedes it on the line,
    // which may change from run to run, is not checked.
    EXPECT_NE(journal.find(";" + port + ";94:b9:7e:5a:6e:58;ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;Seulement le firmware;;;"), std::string::npos) << journal;
}

// The runner macros are empty strings where the tool was not found, which SetUp turns into a skip.
// Only the last row sets the fourth field, windows.
INSTANTIATE_TEST_SUITE_P(Platforms, Package,
                         ::testing::Values(Platform{"linux-x86_64", true}, Platform{"linux-arm64", false, QEMU_AARCH64_PROGRAM},
                                           Platform{"linux-armhf", false, QEMU_ARM_PROGRAM},
                                           Platform{"windows-x86_64", false, WINE_PROGRAM, true}),
                         id_of);

// sha256sum looks for the listed files in its working folder, hence cwd. With --strict, a badly
// formed line in the list also makes the status non-zero.
TEST(PackageSums, ListEachArchiveWithItsDigest) {
    const auto result = testsupport::run_process({.argv = {"sha256sum", "--check", "--strict", "SHA256SUMS"},
                                                  .cwd = PACKAGES_DIR});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::string expected;
    // sha256sum answers in the order of its list, and the whole output is compared. SHA256SUMS
    // must therefore name these four archives in this order, and no other.
    for (const char* platform : {"linux-x86_64.tar.gz", "linux-arm64.tar.gz", "linux-armhf.tar.gz", "windows-x86_64.zip"}) {
        expected += FOLDER + "-" + platform + ": OK\n";
    }
    EXPECT_EQ(result.out, expected);
}

}  // namespace
