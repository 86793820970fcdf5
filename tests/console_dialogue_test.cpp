// The console program run as a process, with the test variant's adapters:
// exact output bytes and exit status for every way a run can end.
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>


#include <cstdlib>
#include <sys/stat.h>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

// Expected output is assembled from these fragments and mostly compared whole, so a changed space,
// accent or line break in the program's text has to be changed here too.
const std::string SEARCH = "Recherche du port ESP32...\n";
const std::string NO_PORT = "❌ Aucun port série détecté.\n";
// Ends without a line break. The runs are fed through a pipe that echoes nothing, so a run that
// stops at this prompt has it as its last bytes.
const std::string PAUSE = "Appuyez sur Entrée pour terminer...";
// The prompt at its end is followed directly by the next fragment. UPLOAD and WARNING bring their
// own leading line break, while CANCELLED and INVALID have none and so land on the prompt's line
// in the captured output.
const std::string MENU =
    "\n"
    "--------------------------------------\n"
    "Que voulez-vous flasher ?\n"
    "1 : Seulement le firmware\n"
    "2 : Bootloader + Partitions + Firmware\n"
    "0 : Annuler\n"
    "--------------------------------------\n"
    "Votre choix : ";
const std::string WARNING =
    "\n⚠️  AVERTISSEMENT ⚠️\nCette opération va effacer TOUT le microcontrôleur.\nVoulez-vous continuer ? (OUI/NON) : ";
// Carries the test flasher's own line as well as the program's heading, so finding it in the
// output shows that the flashing step was entered.
const std::string UPLOAD = "\nTéléversement en cours...\n\n(flasheur de test)\n";
// Uses PAUSE during static initialization, so it has to stay below PAUSE in this file: constants
// of one file are initialized in the order they are written.
const std::string SUCCESS = "\n✅ Téléversement terminé !\n\n" + PAUSE;
const std::string CANCELLED = "Opération annulée.\n";
const std::string INVALID = "Choix invalide.\n";
// One entry of the fake port listing: the device name, a tab, then the description. Tests that
// list several ports join such entries with a line break.
const std::string USB_PORT = "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller";

std::string port_found(const std::string& device) { return "Port détecté : " + device + "\n"; }

// Whether the program under test is the Windows build (run under Wine).
bool windows_program() {
    // The null check has to come first, since building a string_view from a null pointer is
    // undefined. The suffix test is case-sensitive.
    const char* under_test = std::getenv("FLASH_CONSOLE_UNDER_TEST");
    return under_test != nullptr && std::string_view(under_test).ends_with(".exe");
}

std::string separator() {
    // The Windows build joins with a backslash.
    return windows_program() ? "\\" : "/";
}

// A folder standing for the executable's own directory, holding some images.
struct Board {
    // Kept apart from work_dir, which is the current directory of the run, so that a test can tell
    // which of the two folders the images were looked up in.
    TempDir exe_dir;
    TempDir work_dir;

    // The content is just a label such as "image firmware.bin", which is enough for the test
    // flasher. A run with the real flasher needs a built image instead.
    void put(const std::vector<std::string>& names) const {
        for (const auto& name : names) testsupport::write_file(exe_dir.path() / name, "image " + name);
    }
    // Gives the folder as the program under test has to name it. With a prefix of "Z:" and a
    // folder /tmp/a the result is "Z:/tmp/a"; with no prefix set it is the host path unchanged.
    std::string dir_text() const {
        const char* prefix = std::getenv("FLASH_CONSOLE_DIR_PREFIX");  // a host path seen from the program
        return (prefix != nullptr ? std::string(prefix) : std::string()) + exe_dir.path().string();
    }
    // Expected text for comparing with a logged request. To create or open a file from the test
    // itself, use exe_dir.path(), because the prefix and the separator here are those of the
    // program under test.
    std::string path_of(const std::string& name) const { return dir_text() + separator() + name; }
    // Lies in the board's own temporary folder, so a new Board starts without a log and a missing
    // file can be read as "nothing was requested".
    fs::path request_log() const { return work_dir.path() / "request.txt"; }
};

// What varies from one run to the next. Tests fill it with designated initializers, which C++
// requires in declaration order, so moving a field breaks the calls that name it together with its
// neighbours.
struct Run {
    // No value stands for a machine that lists no port, and "!fail" for a listing that fails. Any
    // other text is read as entries in the form of USB_PORT.
    std::optional<std::string> ports = USB_PORT;
    // The whole of standard input, prepared in advance: "1\n\n" answers the menu with 1 and then
    // gives Enter to the closing pause.
    std::string input;
    // The tests use "fail:" with a message, "exit:" with a status, and "real". Without a value the
    // flashing succeeds.
    std::optional<std::string> flasher;  // FAKE_FLASHER
    std::optional<std::string> exe_dir;  // overrides the board's directory; "" = unknown
    // Needs its own flag because an empty exe_dir optional already means "take the board's
    // directory". When set, it wins over exe_dir.
    bool no_exe_dir = false;
    std::vector<std::string> args;
};

// The command that starts the program under test: the Linux test variant, or
// FLASH_CONSOLE_UNDER_TEST through FLASH_CONSOLE_RUNNER (the Windows one under Wine,
// an arm one under qemu-user).
std::vector<std::string> program_command() {
    return testsupport::command_under_test("FLASH_CONSOLE_UNDER_TEST", "FLASH_CONSOLE_RUNNER", FLASH_CONSOLE_FAKE);
}

// Runs the program once to its end, in the board's work folder and with the fake adapters set
// through the environment. Callers judge the output and the status; the timeout is checked here
// for all of them.
ProcessResult run(const Board& board, const Run& how) {
    ProcessOptions options;
    options.argv = program_command();
    // Appended after the whole command, so a runner and the program's path, when present, stay in
    // front of the program's own arguments.
    options.argv.insert(options.argv.end(), how.args.begin(), how.args.end());
    options.env["FAKE_PORTS"] = how.ports;
    options.env["FAKE_FLASHER"] = how.flasher;
    // The inner std::optional gives both branches a common type; std::nullopt beside a plain
    // string would not compile. An exe_dir of "" is passed on as an empty value, not replaced by
    // the board's directory.
    options.env["FAKE_EXE_DIR"] = how.no_exe_dir ? std::nullopt : std::optional(how.exe_dir.value_or(board.dir_text()));
    options.env["FAKE_REQUEST_LOG"] = board.request_log().string();
    options.input = how.input;
    options.cwd = board.work_dir.path();
    options.timeout = std::chrono::seconds(60);
    ProcessResult result = testsupport::run_process(options);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function returning void.
    EXPECT_FALSE(result.timed_out);
    return result;
}

// Gives the arguments that the flasher was asked to run with, one per line of the log. No log
// gives an empty list, which the tests take as proof that no flashing was requested.
std::vector<std::string> request_of(const Board& board) {
    std::vector<std::string> entries;
    if (!fs::exists(board.request_log())) return entries;
    const std::string text = testsupport::read_file(board.request_log());
    std::size_t start = 0;
    // An entry counts once its line break is there. "--chip\nesp32\n" is cut at 6 and 12 into
    // "--chip" and "esp32", then the search from 13 finds nothing and the loop ends; text after
    // the last line break would be left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        entries.push_back(text.substr(start, end - start));
    }
    return entries;
}

// The full request for menu answer 1. It is compared as a list, so the order of the arguments
// matters as much as their values.
std::vector<std::string> plan1_request(const Board& board, const std::string& port) {
    return {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub", "write-flash",
            "0x10000", board.path_of("firmware.bin")};
}

// The full request for menu answer 2: the same options as plan 1, then three pairs of offset and
// path in rising offset order.
std::vector<std::string> plan2_request(const Board& board, const std::string& port) {
    return {"--chip", "esp32", "--port", port, "--baud", "460800", "--no-stub", "write-flash",
            "0x1000", board.path_of("bootloader.bin"), "0x8000", board.path_of("partitions.bin"),
            "0x10000", board.path_of("firmware.bin")};
}

// In the order of plan 2, which is also the order in which missing files are expected to be named.
const std::vector<std::string> ALL_IMAGES = {"bootloader.bin", "partitions.bin", "firmware.bin"};

}  // namespace

// Three different causes have to give the same output: the menu is not reached, the pause is still
// shown, and the status is 1.
TEST(ConsoleDialogue, NoUsablePortStopsWithPause) {
    struct Case {
        const char* name;
        std::optional<std::string> ports;
    };
    // In the third entry the text before the tab is empty, so there is a description but no device
    // to open, and the port counts as absent.
    for (const Case& c : {Case{"no port listed", std::nullopt}, Case{"listing fails", "!fail"},
                          Case{"empty device name", "\tUSB Serial"}}) {
        SCOPED_TRACE(c.name);
        Board board;
        const auto result = run(board, {.ports = c.ports, .input = "\n"});
        EXPECT_EQ(result.out, SEARCH + NO_PORT + PAUSE);
        EXPECT_EQ(result.status, 1);
    }
}

// The second line break in the input answers the closing pause. Comparing the request as well as
// the output shows that the one image present went to the right offset.
TEST(ConsoleDialogue, FirmwareOnlyFlashesAndPauses) {
    Board board;
    board.put({"firmware.bin"});  // the other two are missing and not needed
    const auto result = run(board, {.input = "1\n\n"});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD + SUCCESS);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(request_of(board), plan1_request(board, "/dev/ttyUSB0"));
}

// Blanks around the answer are ignored, including those outside ASCII: C2 A0 is the no-break
// space, E3 80 80 the ideographic space and E2 80 83 the em space. A carriage return before the
// line break is dropped too.
TEST(ConsoleDialogue, MenuAnswersThatSelectFirmwareOnly) {
    // The literals are split before the digit because a hexadecimal escape takes in every
    // hexadecimal digit that follows: "\xA01" would be one escape, out of range for a char.
    for (const std::string answer : {"1", " 1", "1 ", "\t1\t", "\xC2\xA0" "1\xE3\x80\x80", "\xE2\x80\x83" "1\r"}) {
        SCOPED_TRACE(answer);
        Board board;
        board.put({"firmware.bin"});
        const auto result = run(board, {.input = answer + "\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD + SUCCESS);
        EXPECT_EQ(result.status, 0);
    }
}

// An invalid answer ends the run with status 1, without a second question or a pause, even though
// a further line of input is waiting.
TEST(ConsoleDialogue, OtherMenuAnswersAreInvalidWithoutPause) {
    // The answer is matched as text, so "01" is not 1, and a blank inside "1 1" is not trimmed. FF
    // and a lone C2 are malformed UTF-8, and E2 80 8B, the zero-width space, does not count as a
    // blank.
    for (const std::string answer : {"01", "un", "1.", "", "   ", "3", "1 1", "\xFF" "1", "1\xC2", "\xE2\x80\x8B" "1"}) {
        SCOPED_TRACE(answer);
        Board board;
        // All the images are present, so the refusal can come from nothing but the answer.
        board.put(ALL_IMAGES);
        const auto result = run(board, {.input = answer + "\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + INVALID);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(request_of(board).empty());
    }
}

// Input that is closed at once gives the same result as an empty line in the test above, so the
// program neither waits nor asks again.
TEST(ConsoleDialogue, EndOfInputAtTheMenuIsAnInvalidAnswer) {
    Board board;
    const auto result = run(board, {.input = ""});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + INVALID);
    EXPECT_EQ(result.status, 1);
}

// Cancelling is a normal end: status 0 and no pause. The board holds no image, yet no missing file
// is reported, so this answer is handled before the files are looked at.
TEST(ConsoleDialogue, ZeroCancels) {
    Board board;
    const auto result = run(board, {.input = " 0 \n"});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + CANCELLED);
    EXPECT_EQ(result.status, 0);
}

// The confirmation ignores letter case and surrounding blanks, including the no-break space C2 A0.
// The input holds three lines: the plan, the confirmation and Enter for the pause.
TEST(ConsoleDialogue, ConfirmedFullPlanFlashesThreeImages) {
    for (const std::string answer : {"oui", "OUI", "Oui", "  oui  ", "\toUi\xC2\xA0"}) {
        SCOPED_TRACE(answer);
        Board board;
        board.put(ALL_IMAGES);
        const auto result = run(board, {.input = "2\n" + answer + "\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING + UPLOAD + SUCCESS);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(request_of(board), plan2_request(board, "/dev/ttyUSB0"));
    }
}

// Anything but the whole word declines, so "o", "yes" and "ouii" cancel just as "non" does. The
// bare "2\n" covers end of input at the warning, which must not be taken as consent to erase.
TEST(ConsoleDialogue, UnconfirmedFullPlanCancelsWithoutLookingAtFiles) {
    // No image at all: a declined plan never reports missing files.
    for (const std::string input : {"2\no\n", "2\nyes\n", "2\nnon\n", "2\n\n", "2\n", "2\nouii\n"}) {
        SCOPED_TRACE(input);
        Board board;
        const auto result = run(board, {.input = input});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING + CANCELLED);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(request_of(board).empty());
    }
}

// The message lists just the images that the chosen plan needs and that are absent, joined by a
// comma and a space, and the flasher is not called.
TEST(ConsoleDialogue, MissingFilesAreNamedInPlanOrder) {
    struct Case {
        std::string input;
        std::vector<std::string> present;
        std::string named;
    };
    // In the first case firmware.bin is the sole image plan 1 needs, so it is the one named. In
    // the last, having only partitions.bin leaves the first and third of plan 2: "bootloader.bin,
    // firmware.bin".
    const std::vector<Case> cases = {
        {"1\n", {"bootloader.bin", "partitions.bin"}, "firmware.bin"},
        {"2\noui\n", {"bootloader.bin", "firmware.bin"}, "partitions.bin"},
        {"2\noui\n", {}, "bootloader.bin, partitions.bin, firmware.bin"},
        {"2\noui\n", {"partitions.bin"}, "bootloader.bin, firmware.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        Board board;
        board.put(c.present);
        // The added line break is the Enter that the closing pause reads.
        const auto result = run(board, {.input = c.input + "\n"});
        // Plan 1 goes from the menu straight to the file check; the erase warning belongs to plan
        // 2.
        const std::string asked = c.input == "1\n" ? MENU : MENU + WARNING;
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + asked + "\n❌ Fichiers manquants : " + c.named +
                                  "\n" + PAUSE);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(request_of(board).empty());
    }
}

// Each block uses a new Board and one way for an image to be unusable. Nothing at the expected
// path gives the list of missing files, while something there that is not a regular file gets a
// message saying what it is.
TEST(ConsoleDialogue, OnlyRegularFilesBesideTheExecutableCount) {
    const std::string missing_all = "\n❌ Fichiers manquants : bootloader.bin, partitions.bin, firmware.bin\n" + PAUSE;
    {
        SCOPED_TRACE("images in the working directory only");
        Board board;
        // The right names in the wrong folder: if the program fell back on its current directory,
        // this run would flash instead of reporting three missing files.
        for (const auto& name : ALL_IMAGES) testsupport::write_file(board.work_dir.path() / name, "x");
        const auto result = run(board, {.input = "2\noui\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING + missing_all);
        EXPECT_EQ(result.status, 1);
    }
    {
        SCOPED_TRACE("executable's directory unknown");
        Board board;
        board.put(ALL_IMAGES);
        // The images do exist in the board's folder, but the program is not told where that is, so
        // it has to report all three as missing rather than guess.
        const auto result = run(board, {.input = "2\noui\n\n", .no_exe_dir = true});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING + missing_all);
        EXPECT_EQ(result.status, 1);
    }
    {
        // Not a file is said as such; "Fichiers manquants" is for names that do not exist at all.
        SCOPED_TRACE("a directory named firmware.bin");
        Board board;
        fs::create_directory(board.exe_dir.path() / "firmware.bin");
        const auto result = run(board, {.input = "1\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU +
                                  "\n❌ « firmware.bin » n'est pas un fichier : c'est un dossier.\n" + PAUSE);
        EXPECT_EQ(result.status, 1);
    }
    // Named pipes are made with mkfifo, a POSIX call, so this block is left out for the Windows
    // program.
    if (!windows_program()) {
        SCOPED_TRACE("a FIFO named firmware.bin, never opened");
        Board board;
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
        // program that opened it before checking its type would hang until the timeout in run().
        ASSERT_EQ(::mkfifo((board.exe_dir.path() / "firmware.bin").c_str(), 0600), 0);
        const auto result = run(board, {.input = "1\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU +
                                  "\n❌ « firmware.bin » n'est pas un fichier : c'est un tube nommé (FIFO).\n" + PAUSE);
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ConsoleDialogue, LinksAreFollowedToRegularFiles) {
    if (windows_program()) GTEST_SKIP() << "symbolic links are a POSIX matter";
    Board board;
    testsupport::write_file(board.work_dir.path() / "real.bin", "x");
    fs::create_symlink(board.work_dir.path() / "real.bin", board.exe_dir.path() / "bootloader.bin");
    // A link can be created without its target; gone.bin is left out on purpose.
    fs::create_symlink(board.work_dir.path() / "gone.bin", board.exe_dir.path() / "partitions.bin");
    board.put({"firmware.bin"});
    const auto result = run(board, {.input = "2\noui\n\n"});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING +
                              "\n❌ « partitions.bin » n'est pas un fichier : c'est un lien vers un fichier qui n'existe pas.\n" +
                              PAUSE);
    EXPECT_EQ(result.status, 1);
}

// The message is printed as the flasher gave it, on the lines after the heading. With an empty one
// the heading, the blank lines and the pause remain, and the status is still 1.
TEST(ConsoleDialogue, FlasherFailureIsReportedWithItsMessage) {
    for (const std::string message : {"La carte ne répond pas sur /dev/ttyUSB0.", ""}) {
        SCOPED_TRACE(message);
        Board board;
        board.put({"firmware.bin"});
        const auto result = run(board, {.input = "1\n\n", .flasher = "fail:" + message});
        EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD + "\n❌ Échec du téléversement :\n" +
                                  message + "\n\n" + PAUSE);
        // A failed flashing is never reported as a success by the exit status.
        EXPECT_EQ(result.status, 1);
    }
}

// When the flasher ends the process itself, nothing more is printed: no outcome and no pause. Its
// status 3 comes through unchanged instead of becoming the usual 1.
TEST(ConsoleDialogue, FlasherEndingTheProcessKeepsItsStatus) {
    Board board;
    board.put({"firmware.bin"});
    const auto result = run(board, {.input = "1\n\n", .flasher = "exit:3"});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD);
    EXPECT_EQ(result.status, 3);
}

// The menu accepts "1" although the line is unfinished. The pause then meets end of input at once,
// which ends it without turning the success into a failure.
TEST(ConsoleDialogue, EndOfInputAtTheClosingPauseKeepsTheOutcome) {
    Board board;
    board.put({"firmware.bin"});
    const auto result = run(board, {.input = "1"});  // no line break, then end of input
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD + SUCCESS);
    EXPECT_EQ(result.status, 0);
}

// Checks two choices through the logged request: which port is taken from a mixed listing, and how
// a folder that already ends in a separator is joined to a file name.
TEST(ConsoleDialogue, RequestCarriesTheChosenPortAndJoinsPathsOnce) {
    Board board;
    board.put(ALL_IMAGES);
    // The built-in ttyS0 comes first but is passed over. Of the two USB adapters the one listed
    // first is taken, hence /dev/ttyACM3 in the request.
    const std::string ports = "/dev/ttyS0\tttyS0\n/dev/ttyACM3\tUSB2.0-Serial\n/dev/ttyUSB1\tCP2102";
    // The folder given ends in a separator, while path_of() adds one to a folder without it. The
    // two agree only if the program does not add a second.
    const auto result = run(board, {.ports = ports, .input = "2\nOUI\n\n", .exe_dir = board.dir_text() + separator()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(request_of(board), plan2_request(board, "/dev/ttyACM3"));
}

// The folder's accents and space have to reach the request unchanged, with the path still one
// single argument.
TEST(ConsoleDialogue, FolderWithAccentsAndSpacesReachesTheRequest) {
    Board board;
    const fs::path folder = board.exe_dir.path() / "Hélène" / "Mes documents";
    fs::create_directories(folder);
    for (const auto& name : ALL_IMAGES) testsupport::write_file(folder / name, "image " + name);
    const std::string dir = board.dir_text() + "/Hélène/Mes documents";
    const auto result = run(board, {.input = "2\noui\n\n", .exe_dir = dir});
    EXPECT_EQ(result.out, SEARCH + port_found("/dev/ttyUSB0") + MENU + WARNING + UPLOAD + SUCCESS);
    EXPECT_EQ(result.status, 0);
    const std::string sep = separator();
    // The extra parentheses keep the braced list in one macro argument, as the preprocessor splits
    // at commas inside braces. plan2_request() does not fit here, because its paths point directly
    // into the board's folder.
    EXPECT_EQ(request_of(board), (std::vector<std::string>{
                                     "--chip", "esp32", "--port", "/dev/ttyUSB0", "--baud", "460800", "--no-stub",
                                     "write-flash", "0x1000", dir + sep + "bootloader.bin", "0x8000",
                                     dir + sep + "partitions.bin", "0x10000", dir + sep + "firmware.bin"}));
}

TEST(ConsoleDialogue, CtrlCEndsTheRunAtOnceOnAFreshLine) {
    // Under Wine, SIGINT reaches the program as CTRL_C_EVENT; Wine takes longer to start.
    const bool under_runner = std::getenv("FLASH_CONSOLE_RUNNER") != nullptr;
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> flasher;
        std::string shown;
    };
    // Shared by both cases, which is possible because neither run sets FAKE_REQUEST_LOG or changes
    // the folder.
    Board board;
    board.put({"firmware.bin"});
    // Both expected texts end in one more line break than the interrupted step had printed, so the
    // shell's prompt starts on a line of its own. No pause and no outcome follow.
    const std::vector<Case> cases = {
        {"at the menu", "", std::nullopt, SEARCH + port_found("/dev/ttyUSB0") + MENU + "\n"},
        {"during the flashing", "1\n", "wait", SEARCH + port_found("/dev/ttyUSB0") + MENU + UPLOAD + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.argv = program_command();
        options.env = {{"FAKE_PORTS", USB_PORT}, {"FAKE_EXE_DIR", board.dir_text()}, {"FAKE_FLASHER", c.flasher}};
        options.input = c.input;
        // Input has to stay open: if it were closed, the menu would see end of input and answer
        // "Choix invalide." before the interrupt arrived.
        options.close_input = false;
        // The delay has to be long enough for the program to start and reach the step under test,
        // since the signal is sent by time and not on seeing the output.
        options.interrupt_after = std::chrono::milliseconds(under_runner ? 3000 : 500);
        options.timeout = std::chrono::seconds(20);
        const auto result = testsupport::run_process(options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.out, c.shown);
        // The usual shell convention for a process ended by a signal: 128 plus 2, the number of
        // SIGINT.
        EXPECT_EQ(result.status, 130);
    }
}

TEST(ConsoleDialogue, BadInputAtEachPromptEndsAsDocumented) {
    // What is typed at a prompt: one line of it (or none), maybe unfinished.
    struct Typed {
        std::string name;
        std::string text;
    };
    // Explicit lengths keep the NUL bytes, at which a plain C string would stop. The 7 takes in
    // "1", two NULs, "oui" and the literal's closing NUL. "\0" and "1" are separate literals
    // because "\01" would be a single octal escape.
    std::vector<Typed> typed = {
        {"end of input", ""},
        {"a line of 1 MiB", std::string(1024 * 1024, 'x') + "\n"},
        {"NUL bytes", std::string("1\0\0oui", 7) + "\n"},
        {"a NUL before the answer", std::string("\0" "1", 2) + "\n"},
        {"no line break", "\xC3\xA9"},
    };
    // A fixed seed makes the bytes repeat from run to run with the same standard library. The
    // generator's sequence is set by the C++ standard, but the way distributions use it is not.
    std::mt19937 random(20240611);
    for (int k = 0; k < 3; ++k) {
        // Starts with a UTF-8 continuation byte: neither a blank nor a valid answer.
        std::string bytes(1, static_cast<char>(std::uniform_int_distribution<int>{0x80, 0xBF}(random)));
        const int length = std::uniform_int_distribution<int>{0, 200}(random);
        for (int i = 0; i < length; ++i) {
            // Drawn as an int and then narrowed, because uniform_int_distribution is not defined
            // for char types.
            const char byte = static_cast<char>(std::uniform_int_distribution<int>{0, 255}(random));
            // Line breaks are left out so that the bytes stay one line; otherwise the rest would
            // be read as the answer to a later prompt.
            if (byte != '\n') bytes += byte;
        }
        typed.push_back({"random bytes " + std::to_string(k), bytes + "\n"});
    }

    const std::string header = SEARCH + port_found("/dev/ttyUSB0");
    const std::string missing = "\n❌ Fichiers manquants : firmware.bin\n" + PAUSE;
    // A point where the program reads input, with the answers that lead there. The expected output
    // and status are the same for every bad input, so they are stored per prompt.
    struct Prompt {
        const char* name;
        std::optional<std::string> ports;
        std::vector<std::string> images;
        std::string before;  // the answers that lead to the prompt
        std::string shown;
        int status;
    };
    // At the menu bad input is an invalid choice, and at the confirmation it declines. At the
    // three pauses it merely ends the wait, so the status remains that of what happened before.
    const std::vector<Prompt> prompts = {
        {"menu", USB_PORT, ALL_IMAGES, "", header + MENU + INVALID, 1},
        {"confirmation", USB_PORT, ALL_IMAGES, "2\n", header + MENU + WARNING + CANCELLED, 0},
        {"pause after missing files", USB_PORT, {}, "1\n", header + MENU + missing, 1},
        {"pause after no port", std::nullopt, ALL_IMAGES, "", SEARCH + NO_PORT + PAUSE, 1},
        {"pause after a successful flashing", USB_PORT, ALL_IMAGES, "1\n", header + MENU + UPLOAD + SUCCESS, 0},
    };
    for (const Prompt& prompt : prompts) {
        for (const Typed& t : typed) {
            SCOPED_TRACE(std::string(prompt.name) + ", " + t.name);
            Board board;
            board.put(prompt.images);
            // For the confirmation with the unfinished "é", the input is "2\n" and two bytes: the
            // menu reads 2, the warning reads "é" up to end of input, and the plan is cancelled.
            const auto result = run(board, {.ports = prompt.ports, .input = prompt.before + t.text});
            EXPECT_EQ(result.out, prompt.shown);
            EXPECT_EQ(result.status, prompt.status);
        }
    }

    // Valid answers without their line break are still answers.
    struct Unfinished {
        std::string input;
        std::string shown;
    };
    // In "2\n oui" the confirmation is cut off by end of input, trimmed and accepted, and the
    // pause then ends at once. In "1\r" the carriage return is trimmed like a blank.
    for (const Unfinished& u : {Unfinished{"0", header + MENU + CANCELLED},
                                Unfinished{"2\n oui", header + MENU + WARNING + UPLOAD + SUCCESS},
                                Unfinished{"1\r", header + MENU + UPLOAD + SUCCESS}}) {
        SCOPED_TRACE(u.input);
        Board board;
        board.put(ALL_IMAGES);
        const auto result = run(board, {.input = u.input});
        EXPECT_EQ(result.out, u.shown);
        EXPECT_EQ(result.status, 0);
    }
}

// A port given as an argument replaces the search: neither the search line nor the port found is
// printed, and a listing that is empty or fails does not stop the run.
TEST(ConsoleDialogue, APortGivenOnTheCommandLineIsTheOneUsed) {
    struct Case {
        const char* name;
        std::optional<std::string> ports;
        std::string port;
    };
    // Found or not in the listing, listed or not at all: the port given is used as it is.
    for (const Case& c : {Case{"another adapter than the one found", USB_PORT + "\n/dev/ttyUSB1\tCH340", "/dev/ttyUSB1"},
                          Case{"no port listed", std::nullopt, "COM5"},
                          Case{"a listing that fails", "!fail", "/dev/serial/by-id/usb-Silicon_Labs_CP2102-if00-port0"}}) {
        SCOPED_TRACE(c.name);
        Board board;
        board.put({"firmware.bin"});
        const auto result = run(board, {.ports = c.ports, .input = "1\n\n", .args = {c.port}});
        EXPECT_EQ(result.out, "Port choisi : " + c.port + "\n" + MENU + UPLOAD + SUCCESS);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(request_of(board), plan1_request(board, c.port));
    }
}

// The other runs use the test flasher; this one goes through the real one up to the opening of the
// port, and checks that its message reaches the user with the assurance that the board's memory is
// unchanged.
TEST(ConsoleDialogue, AGivenPortThatDoesNotExistGetsTheFlashersMessage) {
    Board board;
    // Built as a proper application image because the image is checked before the port. The short
    // text written by put() would not do to reach the message about the port.
    const imagebuilder::Bytes firmware = imagebuilder::application_of_size(4 * 1024, 1);
    testsupport::write_file(board.exe_dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
    // The real flasher: it checks the image, then refuses the port before it writes anything.
    const std::string port = windows_program() ? "COM9" : "/dev/ttyUSB-that-is-not-there";
    const auto result = run(board, {.input = "1\n\n", .flasher = "real", .args = {port}});
    EXPECT_EQ(result.out, "Port choisi : " + port + "\n" + MENU + UPLOAD + "\n❌ Échec du téléversement :\nLe port série « " +
                              port + " » n'existe pas : la carte est-elle bien branchée ?\n"
                              "La mémoire de la carte n'a pas été modifiée.\n\n" + PAUSE);
    EXPECT_EQ(result.status, 1);
}

TEST(ConsoleDialogue, SeveralBoardsFoundNameTheOthersAndHowToChooseOne) {
    struct Case {
        const char* name;
        std::string ports;
        std::string chosen;
        std::string others;  // the line after the port found; empty when none
    };
    // Built-in ttyS ports are not offered as alternatives. In the second case ttyACM0 is the first
    // adapter and is chosen, the two ttyUSB ports are listed, and the example command uses the
    // first of those. With built-in ports alone, the first is used and nothing is said of the
    // second.
    const std::vector<Case> cases = {
        {"two adapters", USB_PORT + "\n/dev/ttyUSB1\tCH340",
         "/dev/ttyUSB0", "Autres ports : « /dev/ttyUSB1 ». Pour en choisir un : flash-console /dev/ttyUSB1\n"},
        {"three adapters and a built-in port", "/dev/ttyS0\tttyS0\n/dev/ttyACM0\tUSB2.0-Serial\n" + USB_PORT +
                                                   "\n/dev/ttyUSB1\tSilicon Labs CP2102",
         "/dev/ttyACM0",
         "Autres ports : « /dev/ttyUSB0 », « /dev/ttyUSB1 ». Pour en choisir un : flash-console /dev/ttyUSB0\n"},
        {"an adapter and built-in ports", "/dev/ttyS0\tttyS0\n" + USB_PORT + "\n/dev/ttyS1\tttyS1", "/dev/ttyUSB0", ""},
        {"built-in ports only", "/dev/ttyS0\tttyS0\n/dev/ttyS1\tttyS1", "/dev/ttyS0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        board.put({"firmware.bin"});
        const auto result = run(board, {.ports = c.ports, .input = "1\n\n"});
        EXPECT_EQ(result.out, SEARCH + port_found(c.chosen) + c.others + MENU + UPLOAD + SUCCESS);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(request_of(board), plan1_request(board, c.chosen));
    }
}

TEST(ConsoleDialogue, VersionAndHelpAnswerAtOnceAndOtherOptionsAreUsageErrors) {
    // One board serves all the runs below, so the check of its request log at the end covers every
    // one of them.
    Board board;
    board.put({"firmware.bin"});
    // Nothing typed: the program ends without reading its input.
    const auto version = run(board, {.input = "", .args = {"--version"}});
    // The version is joined to the texts around it at compile time, so PROJECT_VERSION has to be
    // defined as a string literal.
    EXPECT_EQ(version.out, "flash-console " PROJECT_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    for (const std::string help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const auto result = run(board, {.input = "", .args = {help}});
        EXPECT_TRUE(result.out.starts_with("Utilisation :\n  flash-console : ")) << result.out;
        EXPECT_NE(result.out.find("flash-console PORT : "), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    // An unknown option is reported ahead of a surplus argument: "--port COM5" is two arguments,
    // yet the complaint is about "--port". It is found after a port name as well, and an empty
    // argument gets its own message.
    for (const Case& c : {Case{{"-v"}, "Option inconnue : « -v »."}, Case{{"--port", "COM5"}, "Option inconnue : « --port »."},
                          Case{{"COM5", "--verbose"}, "Option inconnue : « --verbose »."},
                          Case{{"COM5", "COM6"}, "Un seul port à la fois."}, Case{{""}, "Le nom du port est vide."}}) {
        SCOPED_TRACE(c.reason);
        const auto result = run(board, {.input = "", .args = c.args});
        // Usage errors go to standard error and leave standard output empty, the reverse of
        // --help. Status 2 sets them apart from a run that failed, which gives 1.
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.reason + "\nUtilisation :\n")) << result.err;
        EXPECT_EQ(result.status, 2);
    }
    EXPECT_TRUE(request_of(board).empty());
}
