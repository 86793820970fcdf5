// The station run as a process, with the test variant's adapters (ports,
// folder and each board's outcome set by the test): exact output bytes, exit
// status, the requests and the journal, for the main paths of its dialogue.
#include "support/csv.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::TempDir;

namespace {

namespace ib = imagebuilder;

// The tests compare standard output byte for byte, so each accent, space and newline in these
// constants counts. TITLE opens a run that looks for the boards itself. TITLE_FOR_PORTS replaces
// it when ports are named on the command line.
const std::string TITLE = "Station de flashage ESP32 : toutes les cartes branchées sont flashées en même temps.\n";
const std::string TITLE_FOR_PORTS = "Station de flashage ESP32 : les cartes des ports indiqués sont flashées en même temps.\n";
// Ends without a newline because the cursor stays after the prompt. The typed answer comes through
// a pipe and isn't echoed, so whatever the program prints next follows the prompt directly: "Choix
// invalide." lands on the same line, while SEARCH and WARNING bring their own leading newline.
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
const std::string SEARCH = "\nRecherche des cartes ESP32...\n";
const std::string UPLOAD = "\nTéléversement en cours...\n\n";
const std::string NEXT = "\nBranchez les cartes suivantes puis appuyez sur Entrée (0 pour terminer) : ";
// Followed by PLUG, not NEXT: with nothing found there is no batch, and Entrée starts a new
// search.
const std::string NO_BOARD = "❌ Aucune carte détectée : aucun adaptateur USB série n'est branché.\n";
const std::string PLUG = "\nBranchez les cartes puis appuyez sur Entrée (0 pour terminer) : ";
// The last wait when the run stops on an error. The inputs of those tests carry one more empty
// line to answer it.
const std::string PAUSE = "Appuyez sur Entrée pour terminer...";
// Shown before the first batch of detected ports and by the continuous line when C starts it. The
// --continu option has its own wording, written out in its test.
const std::string FLASH_THEM =
    "Appuyez sur Entrée pour les flasher, C pour flasher aussi chaque carte dès qu'elle sera branchée (0 pour arrêter) : ";

// A built-in port and two USB adapters.
const std::string PORTS =
    "/dev/ttyS0\tttyS0\n/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller\n/dev/ttyACM0\tUSB2.0-Serial";
// Kept in the order of PORTS, not sorted: the batch line and the results are expected in that
// order, while the journal entries come back sorted with ttyACM0 first.
const std::vector<std::string> USB_PORTS = {"/dev/ttyUSB0", "/dev/ttyACM0"};

// The UTF-8 byte order mark. It is expected once, at the very start of the journal, so the header
// begins at offset 3.
const std::string BOM = "\xEF\xBB\xBF";
// Sixteen quoted columns separated by semicolons, ended by CRLF. journal_entries drops the first
// two, so the tests index from the port: 0 port, 1 MAC, 2 to 5 chip and flash details, 6 plan, 7
// to 9 the MD5s, 10 project, 11 version, 12 result, 13 message. A column added or moved shifts
// these indexes in the tests below.
const std::string JOURNAL_HEADER =
    "\"Date\";\"Décalage UTC\";\"Port\";\"Adresse MAC\";\"Puce\";\"Révision\";\"Mémoire flash\";\"Fabricant de la flash\";\"Plan\";"
    "\"MD5 de bootloader.bin\";\"MD5 de partitions.bin\";\"MD5 de firmware.bin\";\"Projet de firmware.bin\";\"Version de firmware.bin\";"
    "\"Résultat\";\"Message\"\r\n";
// Must match the number of columns in JOURNAL_HEADER. journal_entries checks each row against it
// before the date and the offset are removed.
const std::size_t JOURNAL_COLUMNS = 16;
const std::string JOURNAL = "flash-station-journal.csv";

// Whether the program under test is the Windows build (run under Wine).
bool windows_program() {
    // getenv gives null when the variable is unset; that means the default Linux program, so the
    // null test has to come before the string_view is built.
    const char* under_test = std::getenv("FLASH_STATION_UNDER_TEST");
    return under_test != nullptr && std::string_view(under_test).ends_with(".exe");
}

// Follows the program under test and not the system the tests run on, because it goes into text
// the program itself prints.
std::string separator() { return windows_program() ? "\\" : "/"; }

// The length comes from the iterator range, so zero bytes inside an image are kept and don't end
// the string.
std::string text_of(const ib::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The folder standing for the executable's own, with real-form images in it.
struct Station {
    // Holds the three images and the journal. The process is started in work_dir instead, so a
    // test passes only if the program finds its files through the folder it is told is its own,
    // not through the current directory.
    TempDir exe_dir;
    TempDir work_dir;

    // Every test starts from a complete set of images; a test that needs a missing, cut or
    // different file changes it before calling run.
    Station() {
        put("bootloader.bin", text_of(ib::bootloader(ib::random_bytes(2000, 1))));
        put("partitions.bin", text_of(ib::partition_table(ib::single_app_partitions())));
        put("firmware.bin", text_of(ib::application(ib::random_bytes(30000, 2))));
    }
    void put(const std::string& name, const std::string& content) const {
        testsupport::write_file(exe_dir.path() / name, content);
    }
    // The folder as the program writes it. With a prefix of "Z:" and a folder /tmp/a, the text is
    // "Z:/tmp/a", and path_of adds the program's own separator after it. The tests open files
    // through exe_dir.path() instead, which has no prefix.
    std::string dir_text() const {
        const char* prefix = std::getenv("FLASH_STATION_DIR_PREFIX");  // a host path seen from the program
        return (prefix != nullptr ? std::string(prefix) : std::string()) + exe_dir.path().string();
    }
    std::string path_of(const std::string& name) const { return dir_text() + separator() + name; }
    fs::path request_log() const { return work_dir.path() / "requests.txt"; }
    // An absent journal reads as "", so a test can compare with "" to show that nothing was
    // recorded, and with the bare BOM and header to show that the journal was started but no board
    // was entered.
    std::string journal() const {
        return fs::exists(exe_dir.path() / JOURNAL) ? testsupport::read_file(exe_dir.path() / JOURNAL) : "";
    }
    // The closing lines of a run: the totals over all its batches, then the journal's path. A
    // board flashed again in a later batch counts again in both numbers.
    std::string end(std::size_t succeeded, std::size_t boards) const {
        return "\nCartes réussies en tout : " + std::to_string(succeeded) + " sur " + std::to_string(boards) +
               ".\nJournal : « " + path_of(JOURNAL) + " »\n";
    }
};

// The tests fill this with designated initializers, which C++ accepts only in declaration order.
// Moving a field breaks the calls that name it along with another.
struct Run {
    // An empty optional is a case of its own, different from a list without USB adapters. Lines of
    // the list are "device, tab, adapter name", and a line "--" separates the listings given to
    // successive searches.
    std::optional<std::string> ports = PORTS;
    std::string input;
    std::vector<std::string> args;
    // One line per port: the port, a tab, then what its board does, such as "ok:" with a MAC
    // address, "fail:" with a message, "absent", "wait" or "bar:0". A port without a line succeeds
    // with no MAC address known, as the first test shows.
    std::string outcomes;  // FAKE_OUTCOMES
    std::string signals;   // FAKE_PORT_SIGNALS: the port signs of the continuous line before its source closes
};

// The command that starts the program under test: the Linux test variant, or
// FLASH_STATION_UNDER_TEST through FLASH_STATION_RUNNER (the Windows one under
// Wine, an arm one under qemu-user).
std::vector<std::string> program_command() {
    return testsupport::command_under_test("FLASH_STATION_UNDER_TEST", "FLASH_STATION_RUNNER", FLASH_STATION_FAKE);
}

// Builds the options without starting anything, so the Ctrl-C tests can still change the input,
// the interrupt and the timeout before they run the process themselves.
ProcessOptions options_for(const Station& station, const Run& how) {
    ProcessOptions options;
    options.argv = program_command();
    // Appended after the whole command and not set at a fixed index, because the command may
    // already hold a runner in front of the program.
    options.argv.insert(options.argv.end(), how.args.begin(), how.args.end());
    options.env["FAKE_PORTS"] = how.ports;
    options.env["FAKE_OUTCOMES"] = how.outcomes;
    options.env["FAKE_PORT_SIGNALS"] = how.signals;
    options.env["FAKE_EXE_DIR"] = station.dir_text();
    options.env["FAKE_REQUEST_LOG"] = station.request_log().string();
    options.input = how.input;
    options.cwd = station.work_dir.path();
    // A limit for a program that hangs, for example on a prompt the test gave no answer to; run
    // then reports the timeout as a failure.
    options.timeout = std::chrono::seconds(60);
    return options;
}

ProcessResult run(const Station& station, const Run& how) {
    ProcessResult result = testsupport::run_process(options_for(station, how));
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, so they can't be
    // used in a function that returns a result. The caller still gets the output gathered and its
    // own checks run too.
    EXPECT_FALSE(result.timed_out);
    return result;
}

// Only text closed by the end mark counts as a line; a tail without one is dropped. "a\nb" gives
// one line, "a". The size of the result is therefore the number of complete lines.
std::vector<std::string> lines_of(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each turn starts after the mark just found. For "a\r\nb\r\n" with CRLF, the marks are found
    // at 1 and 4, the search restarts at 3 and 6, and the lines are "a" and "b".
    for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size()) {
        lines.push_back(text.substr(start, at - start));
    }
    return lines;
}

// The requests the boards got, one per board, sorted: the boards log them in any order.
std::vector<std::string> requests_of(const Station& station) {
    // No log means that no board was asked anything, which several tests check with empty().
    if (!fs::exists(station.request_log())) return {};
    std::vector<std::string> requests = lines_of(testsupport::read_file(station.request_log()));
    std::sort(requests.begin(), requests.end());
    return requests;
}

// One logged line is a request's arguments joined by tabs. Plan 1 writes firmware.bin alone, at
// 0x10000.
std::string plan1_request(const Station& station, const std::string& port) {
    return "--chip\tesp32\t--port\t" + port + "\t--baud\t460800\t--no-stub\twrite-flash\t0x10000\t" +
           station.path_of("firmware.bin");
}

// Plan 2 has the same options, then three pairs of offset and file in rising order of offset,
// ending with the same firmware pair as plan 1.
std::string plan2_request(const Station& station, const std::string& port) {
    return "--chip\tesp32\t--port\t" + port + "\t--baud\t460800\t--no-stub\twrite-flash\t0x1000\t" +
           station.path_of("bootloader.bin") + "\t0x8000\t" + station.path_of("partitions.bin") + "\t0x10000\t" +
           station.path_of("firmware.bin");
}

// Puts expected requests in the order requests_of returns. Duplicates stay, so a board flashed
// twice must appear twice in the log.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// For number 1 and ports A and B, this gives "Lot 1 : « A », « B »" and then UPLOAD. The
// "(nouveau)" mark of a later batch isn't produced here; the test that needs it writes its line
// out.
std::string batch(int number, const std::vector<std::string>& ports) {
    std::string line = "Lot " + std::to_string(number) + " :";
    for (std::size_t i = 0; i < ports.size(); ++i) line += (i == 0 ? " « " : ", « ") + ports[i] + " »";
    return line + "\n" + UPLOAD;
}

// Before the first batch of detected ports: the list, and Entrée to go.
std::string ports_found(const std::vector<std::pair<std::string, std::string>>& ports) {
    std::string shown = "Ports trouvés :\n";
    for (const auto& [device, adapter] : ports) shown += "  « " + device + " » : " + adapter + "\n";
    // The newline after the prompt is part of what the program prints once the answer is read or
    // the input ends, unlike after MENU or NEXT. It is expected in both cases.
    return shown +
           "Chacun va être redémarré puis flashé : débranchez ce qui n'est pas une carte à flasher (imprimante 3D, GPS, "
           "Arduino...).\n" +
           FLASH_THEM + "\n";
}

// Built when the program starts, by a function that reads FLASH_THEM. Constants of one source file
// are initialized from top to bottom, so this one has to stay below FLASH_THEM.
const std::string USB_PORTS_FOUND =
    ports_found({{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}, {"/dev/ttyACM0", "USB2.0-Serial"}});

// The line for a board whose MAC address isn't known. With an identified board the address stands
// in brackets after the port, and the tests write that line out.
std::string succeeded(const std::string& port) { return "✅ « " + port + " » : téléversement terminé.\n"; }

// The journal's lines after its header, each checked for its date and split into fields.
std::vector<std::vector<std::string>> journal_entries(const std::string& journal) {
    // A wrong start is reported but doesn't stop the function, so the rows that follow are still
    // read and compared.
    EXPECT_TRUE(journal.starts_with(BOM + JOURNAL_HEADER)) << journal;
    std::vector<std::vector<std::string>> entries;
    // A date and time a spreadsheet reads as such, then the offset from UTC.
    const std::regex local_time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
    const std::regex utc_offset(R"(UTC[+-]\d{2}:\d{2})");
    // substr throws when its start is beyond the end of the string. Limiting the start to the
    // journal's size turns a short or empty journal into no rows, so the test fails on its checks
    // and not on an exception. Each row is taken as a copy because its first fields are erased
    // below.
    for (std::vector<std::string> fields :
         testsupport::csv_rows(journal.substr(std::min(journal.size(), BOM.size() + JOURNAL_HEADER.size())))) {
        EXPECT_EQ(fields.size(), JOURNAL_COLUMNS);
        // A row this short has already failed the count above; skipping it avoids reading or
        // erasing fields that don't exist.
        if (fields.size() < 2) continue;
        EXPECT_TRUE(std::regex_match(fields[0], local_time)) << fields[0];
        EXPECT_TRUE(std::regex_match(fields[1], utc_offset)) << fields[1];
        // The time differs from run to run, so only its form is checked. Once it is gone, rows can
        // be compared whole with fixed values.
        fields.erase(fields.begin(), fields.begin() + 2);  // the time, checked
        entries.push_back(fields);
    }
    // Boards of one batch may be recorded in any order. With the port now first, sorting puts
    // ttyACM0 before ttyUSB0 whichever finished first.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

// The three inputs are the plan, Entrée at the list of ports, and 0 at the next batch. The
// built-in ttyS0 is in the list given to the program but must appear in neither the output, the
// requests nor the journal.
TEST(StationDialogue, OneBatchFlashesEveryUsbAdapterThenZeroEnds) {
    Station station;
    const auto result = run(station, {.input = "1\n\n0\n"});
    EXPECT_EQ(result.out, TITLE + MENU + SEARCH + USB_PORTS_FOUND + batch(1, USB_PORTS) + "\n" + succeeded("/dev/ttyUSB0") +
                              succeeded("/dev/ttyACM0") + "Cartes réussies : 2 sur 2.\n" + NEXT + station.end(2, 2));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(requests_of(station), sorted({plan1_request(station, "/dev/ttyUSB0"), plan1_request(station, "/dev/ttyACM0")}));

    // Read back from the journal, not computed here: the checks are that it has the 32 characters
    // of an MD5 in hexadecimal and that both boards' lines carry the same one. The two MD5 fields
    // before it stay empty because plan 1 doesn't write those files.
    const std::string firmware_md5 = journal_entries(station.journal()).at(0).at(9);
    EXPECT_EQ(firmware_md5.size(), 32u);
    EXPECT_EQ(journal_entries(station.journal()),
              (std::vector<std::vector<std::string>>{
                  {"/dev/ttyACM0", "", "", "", "", "", "Seulement le firmware", "", "", firmware_md5, "blink", "1.0.3", "réussi", ""},
                  {"/dev/ttyUSB0", "", "", "", "", "", "Seulement le firmware", "", "", firmware_md5, "blink", "1.0.3", "réussi", ""}}));
}

TEST(StationDialogue, TheFullPlanIsConfirmedOnceForEveryBatch) {
    Station station;
    // "oui" is accepted in lower case. The empty lines then answer the list of ports and the first
    // next-batch prompt, and 0 ends the run. The second batch searches again but shows neither the
    // warning nor the list.
    const auto result = run(station, {.input = "2\noui\n\n\n0\n"});
    const std::string one_batch = "\n" + succeeded("/dev/ttyUSB0") + succeeded("/dev/ttyACM0") + "Cartes réussies : 2 sur 2.\n";
    EXPECT_EQ(result.out, TITLE + MENU + WARNING + SEARCH + USB_PORTS_FOUND + batch(1, USB_PORTS) + one_batch + NEXT + SEARCH +
                              batch(2, USB_PORTS) + one_batch + NEXT + station.end(4, 4));
    EXPECT_EQ(result.status, 0);
    const std::string usb = plan2_request(station, "/dev/ttyUSB0");
    const std::string acm = plan2_request(station, "/dev/ttyACM0");
    // Each port is expected twice, once per batch.
    EXPECT_EQ(requests_of(station), sorted({usb, acm, usb, acm}));
    const auto entries = journal_entries(station.journal());
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry[6], "Bootloader + Partitions + Firmware");
        for (std::size_t md5 = 7; md5 < 10; ++md5) EXPECT_EQ(entry[md5].size(), 32u) << entry[md5];
        EXPECT_EQ(entry[10], "blink");
        EXPECT_EQ(entry[11], "1.0.3");
    }
}

// Refusing is a normal end with status 0, whether by 0 at the menu or by "non" at the warning. An
// unknown choice ends with status 1, and so does an input that ends before any choice. None of
// them gets as far as the search or the journal.
TEST(StationDialogue, ThePlanAnswersEndTheRunAsInTheConsole) {
    struct Case {
        std::string input;
        std::string shown;
        int status;
    };
    const std::vector<Case> cases = {
        {"0\n", MENU + "Opération annulée.\n", 0},
        {"3\n", MENU + "Choix invalide.\n", 1},
        {"", MENU + "Choix invalide.\n", 1},
        {"2\nnon\n", MENU + WARNING + "Opération annulée.\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Station station;
        const auto result = run(station, {.input = c.input});
        EXPECT_EQ(result.out, TITLE + c.shown);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(requests_of(station).empty());
        EXPECT_EQ(station.journal(), "");
    }
}

// The files are checked after the warning is accepted and before the search. The last empty line
// of the input answers the final pause.
TEST(StationDialogue, MissingFilesStopTheRunBeforeAnyBoard) {
    Station station;
    fs::remove(station.exe_dir.path() / "partitions.bin");
    const auto result = run(station, {.input = "2\noui\n\n"});
    EXPECT_EQ(result.out, TITLE + MENU + WARNING + "\n❌ Fichiers manquants : partitions.bin\n" + PAUSE);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(requests_of(station).empty());
}

TEST(StationDialogue, AtTheNextBatchPromptZeroOrTheEndOfInputFinishesAndAnythingElseGoesOn) {
    struct Case {
        std::string answers;  // after the plan
        int batches;
    };
    // Spaces around the 0 are ignored, and a last line without a newline still counts. In the last
    // case "x" starts batch 2, the empty line batch 3, and "00", which isn't taken for 0, batch 4;
    // the input then ends and so does the run.
    for (const Case& c : {Case{"", 1}, Case{"0", 1}, Case{" 0\t\n", 1}, Case{"\n0\n", 2}, Case{"x\n\n00\n", 4}}) {
        SCOPED_TRACE(c.answers);
        Station station;
        const auto result = run(station, {.ports = "/dev/ttyUSB0\tUSB Serial", .input = "1\n\n" + c.answers});
        std::string shown = TITLE + MENU;
        for (int number = 1; number <= c.batches; ++number) {
            // The list and its confirmation belong to the first batch only; later ones go from the
            // search straight to flashing.
            shown += SEARCH + (number == 1 ? ports_found({{"/dev/ttyUSB0", "USB Serial"}}) : "") +
                     batch(number, {"/dev/ttyUSB0"}) + "\n" + succeeded("/dev/ttyUSB0") + "Cartes réussies : 1 sur 1.\n" + NEXT;
        }
        // One board per batch, so the same board flashed four times is counted as 4 out of 4.
        EXPECT_EQ(result.out, shown + station.end(c.batches, c.batches));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(requests_of(station).size(), static_cast<std::size_t>(c.batches));
    }
}

TEST(StationDialogue, AFailingBoardFailsAloneWithTheFirstLineOfItsMessage) {
    Station station;
    // Contains a semicolon and double quotes on purpose: both have a meaning in the journal's
    // format and must come back as plain text.
    const std::string reason = "La carte ne répond pas sur « /dev/ttyUSB0 ». Maintenez le bouton BOOT; puis \"EN\".";
    // The "\\n" in the outcome is a backslash and an n, since a real newline would end the port's
    // line in the list. The program's output and journal are expected to show a space there, with
    // both sentences on one line.
    const auto result = run(station, {.input = "1\n\n0\n",
                                      .outcomes = "/dev/ttyUSB0\tfail:" + reason + "\\nLa mémoire de la carte n'a pas été modifiée."});
    EXPECT_EQ(result.out, TITLE + MENU + SEARCH + USB_PORTS_FOUND + batch(1, USB_PORTS) + "\n❌ « /dev/ttyUSB0 » : " + reason +
                              " La mémoire de la carte n'a pas été modifiée.\n" +
                              succeeded("/dev/ttyACM0") + "Cartes réussies : 1 sur 2.\n" + NEXT + station.end(1, 2));
    // One failed board is enough for status 1, even though the other succeeded.
    EXPECT_EQ(result.status, 1);

    // The journal keeps the whole message on one line, quoted the CSV way.
    const std::string journal = station.journal();
    // Inside a quoted field a double quote is written twice, and the semicolon needs nothing more.
    // This reads the raw text because a parsed row would no longer show the quoting.
    EXPECT_NE(journal.find(";\"échec\";\"La carte ne répond pas sur « /dev/ttyUSB0 ». Maintenez le bouton BOOT; puis "
                           "\"\"EN\"\". La mémoire de la carte n'a pas été modifiée.\"\r\n"),
              std::string::npos)
        << journal;
    // The header and one line for each of the two boards.
    EXPECT_EQ(lines_of(journal, "\r\n").size(), 3u) << journal;
}

TEST(StationDialogue, TheIdentifiedBoardsMacAddressIsShownAndRecorded) {
    Station station;
    // The identification is printed as soon as it is known, before the blank line that opens the
    // results, and the address is repeated in the result line.
    const auto result = run(station, {.ports = "/dev/ttyUSB3\tCH340", .input = "1\n\n0\n",
                                      .outcomes = "/dev/ttyUSB3\tok:24:0a:c4:00:00:01"});
    EXPECT_EQ(result.out, TITLE + MENU + SEARCH + ports_found({{"/dev/ttyUSB3", "CH340"}}) + batch(1, {"/dev/ttyUSB3"}) +
                              "« /dev/ttyUSB3 » : ESP32 (adresse MAC 24:0a:c4:00:00:01)\n"
                              "\n✅ « /dev/ttyUSB3 » (24:0a:c4:00:00:01) : téléversement terminé.\n"
                              "Cartes réussies : 1 sur 1.\n" +
                              NEXT + station.end(1, 1));
    EXPECT_EQ(journal_entries(station.journal()).at(0).at(1), "24:0a:c4:00:00:01");
}

TEST(StationDialogue, TheJournalKeepsTheFirmwaresProjectAndVersionAndTheMacOfAFailedBoard) {
    Station station;
    ib::AppDescription description;
    description.project = "compteur-atelier";
    description.version = "v2.4.1-rc1";
    // Replaces the image written by the constructor. Without a description, the built image gives
    // "blink" and "1.0.3", the values other tests expect.
    station.put("firmware.bin", text_of(ib::application(ib::random_bytes(30000, 3), description)));
    // Two outcomes for one port: the board gives its address first and then fails, so the address
    // must reach both the error line and the journal.
    const auto result = run(station, {.ports = "/dev/ttyUSB3\tCH340", .input = "1\n\n0\n",
                                      .outcomes = "/dev/ttyUSB3\tmac:24:0a:c4:00:00:07 fail:La puce de cette carte est un "
                                                  "ESP32-S3.\\nLa mémoire de la carte n'a pas été modifiée."});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("❌ « /dev/ttyUSB3 » (24:0a:c4:00:00:07) : La puce de cette carte est un ESP32-S3. La mémoire "
                              "de la carte n'a pas été modifiée.\n"),
              std::string::npos)
        << result.out;
    const auto entries = journal_entries(station.journal());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][1], "24:0a:c4:00:00:07");
    EXPECT_EQ(entries[0][10], "compteur-atelier");
    EXPECT_EQ(entries[0][11], "v2.4.1-rc1");
    EXPECT_EQ(entries[0][12], "échec");
}

// Three different sources lead to the same dialogue: only a built-in port, no list at all, and a
// failing one. The empty line at PLUG starts the second search, and 0 ends the run.
TEST(StationDialogue, WithoutAnyUsbAdapterThereIsNoBoardAndNoSuccess) {
    for (const std::optional<std::string>& ports : {std::optional<std::string>("/dev/ttyS0\tttyS0"),
                                                    std::optional<std::string>(), std::optional<std::string>("!fail")}) {
        SCOPED_TRACE(ports.value_or("(none)"));
        Station station;
        const auto result = run(station, {.ports = ports, .input = "1\n\n0\n"});
        EXPECT_EQ(result.out, TITLE + MENU + SEARCH + NO_BOARD + PLUG + SEARCH + NO_BOARD + PLUG + station.end(0, 0));
        // Ending by 0 isn't enough for status 0 when no board was flashed.
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(requests_of(station).empty());
        // The header is already there although no board was found: the journal is prepared before
        // the search.
        EXPECT_EQ(station.journal(), BOM + JOURNAL_HEADER);
    }
}

TEST(StationDialogue, PortsGivenOnTheCommandLineAreExactlyTheOnesFlashed) {
    Station station;
    // No list is shown for ports the user named, so the input has no empty line for it. The
    // repeated port is flashed once, in the place of its first mention, and a built-in port is
    // accepted because it was asked for.
    const auto result = run(station, {.input = "1\n0\n", .args = {"/dev/ttyS0", "COM7", "/dev/ttyS0"}});
    EXPECT_EQ(result.out, TITLE_FOR_PORTS + MENU + "\n" + batch(1, {"/dev/ttyS0", "COM7"}) + "\n" + succeeded("/dev/ttyS0") +
                              succeeded("COM7") + "Cartes réussies : 2 sur 2.\n" + NEXT + station.end(2, 2));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(requests_of(station), sorted({plan1_request(station, "/dev/ttyS0"), plan1_request(station, "COM7")}));
}

// A port given where nothing is plugged is no board: said so, counted
// nowhere, no journal line; a board that fails keeps its line and its count.
TEST(StationDialogue, AGivenPortWithNothingOnItIsNoBoardAndNoFailure) {
    struct Case {
        const char* name;
        std::string outcomes;
        std::string shown;
        // The two numbers of the batch summary, also used for the run's totals. They differ from
        // the number of ports given whenever a port is empty.
        std::size_t succeeded;
        std::size_t boards;
        std::size_t journal_lines;
        int status;
    };
    const std::string nothing = "« COM7 » : rien n'est branché sur ce port.\n";
    // The status follows the boards and not the ports: a success beside an empty port gives 0,
    // while nothing but empty ports gives 1, as a failed board does. Result lines keep the order
    // of the command line.
    for (const Case& c : std::vector<Case>{
             {"one board and an empty port", "COM7\tabsent", succeeded("/dev/ttyS0") + nothing, 1, 1, 1, 0},
             {"only empty ports", "COM7\tabsent\n/dev/ttyS0\tabsent", "« /dev/ttyS0 » : rien n'est branché sur ce port.\n" + nothing,
              0, 0, 0, 1},
             {"a failed board and an empty port", "COM7\tabsent\n/dev/ttyS0\tfail:La carte ne répond pas.",
              "❌ « /dev/ttyS0 » : La carte ne répond pas.\n" + nothing, 0, 1, 1, 1},
         }) {
        SCOPED_TRACE(c.name);
        Station station;
        const auto result = run(station, {.input = "1\n0\n", .args = {"/dev/ttyS0", "COM7"}, .outcomes = c.outcomes});
        EXPECT_EQ(result.out, TITLE_FOR_PORTS + MENU + "\n" + batch(1, {"/dev/ttyS0", "COM7"}) + "\n" + c.shown + "Cartes réussies : " +
                                  std::to_string(c.succeeded) + " sur " + std::to_string(c.boards) + ".\n" + NEXT +
                                  station.end(c.succeeded, c.boards));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(journal_entries(station.journal()).size(), c.journal_lines);
        // COM7 is empty in all three cases and must not be recorded. With only empty ports there
        // are no entries, and the count checked above covers that case.
        for (const auto& entry : journal_entries(station.journal())) EXPECT_EQ(entry.at(0), "/dev/ttyS0");
    }
}

TEST(StationDialogue, ARefusedFileIsSaidOnceAndNoBoardIsTouched) {
    Station station;
    // Built with the same arguments as in the constructor, then cut in half, so the cut is the
    // only difference from an image that is accepted.
    const std::string firmware = text_of(ib::application(ib::random_bytes(30000, 2)));
    station.put("firmware.bin", firmware.substr(0, firmware.size() / 2));
    const auto result = run(station, {.input = "1\n\n\n"});
    const std::string refused = "\n❌ Échec du téléversement :\nLe fichier « firmware.bin » est incomplet : il a été coupé ";
    // The batch is announced but UPLOAD isn't, which shows that the files are checked between the
    // two. Only the beginning and the end of the output are compared; the details of the cut in
    // the middle are left free.
    ASSERT_TRUE(result.out.starts_with(TITLE + MENU + SEARCH + USB_PORTS_FOUND + "Lot 1 : « /dev/ttyUSB0 », « /dev/ttyACM0 »\n" + refused))
        << result.out;
    EXPECT_TRUE(result.out.ends_with("). Copiez-le de nouveau depuis l'original, puis relancez le programme.\n"
                                     "Aucune carte n'a été modifiée.\n\n" + PAUSE))
        << result.out;
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(requests_of(station).empty());
    EXPECT_EQ(station.journal(), BOM + JOURNAL_HEADER);
}

TEST(StationDialogue, AJournalThatCannotBeWrittenStopsTheRunBeforeAnyBoard) {
    Station station;
    // A folder with the journal's name makes it impossible to open the file for writing. The error
    // is expected right after the menu, before any search.
    fs::create_directory(station.exe_dir.path() / JOURNAL);
    const auto result = run(station, {.input = "1\n\n"});
    EXPECT_EQ(result.out, TITLE + MENU + "\n❌ Impossible d'écrire le journal « " + station.path_of(JOURNAL) +
                              " » : un dossier porte ce nom. Renommez ou déplacez ce dossier, puis relancez le "
                              "programme.\n\n" + PAUSE);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(requests_of(station).empty());
}

TEST(StationDialogue, AnExistingJournalGetsItsLinesAppendedUnderItsOneHeader) {
    Station station;
    // Both runs use the same Station, and so the same folder; that is what makes the second one
    // find a journal.
    run(station, {.ports = "/dev/ttyUSB0\tUSB", .input = "1\n\n0\n"});
    run(station, {.ports = "/dev/ttyUSB0\tUSB", .input = "1\n\n0\n"});
    const std::string journal = station.journal();
    EXPECT_EQ(journal_entries(journal).size(), 2u);
    // The first and the last place where the header is found are both right after the byte order
    // mark, so there is only one.
    EXPECT_EQ(journal.find(JOURNAL_HEADER), BOM.size());
    EXPECT_EQ(journal.rfind(JOURNAL_HEADER), BOM.size()) << "the header once";
}

// A journal of years, past 2 GiB and 4 GiB of offsets for a 32-bit program:
// kept as it is, its next line appended at its end. Sparse, so it costs no disk.
TEST(StationDialogue, AJournalPastThreeGigabytesGetsItsLineAppended) {
    Station station;
    const fs::path journal = station.exe_dir.path() / JOURNAL;
    testsupport::write_file(journal, BOM + JOURNAL_HEADER);
    // 3221225472 bytes, more than the 2147483647 a signed 32-bit offset can hold. The ull suffix
    // is needed, as the shift would not fit in a 32-bit int.
    constexpr std::uintmax_t SIZE = 3ull << 30;
    // Growing the file fills the new part with zero bytes, which the program must leave alone and
    // write after.
    fs::resize_file(journal, SIZE);
    const auto result = run(station, {.ports = "/dev/ttyUSB0\tUSB", .input = "1\n\n0\n"});
    EXPECT_EQ(result.status, 0) << result.out;
    // Stops the test here if nothing was added, as the reading below starts at the old end.
    ASSERT_GT(fs::file_size(journal), SIZE);
    std::ifstream file(journal, std::ios::binary);
    // Reads only what was added. journal() would load the whole file into memory.
    file.seekg(static_cast<std::streamoff>(SIZE));
    const std::string added{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The line ends with the result and an empty message. The quotes are removed first so the
    // comparison doesn't depend on them.
    EXPECT_TRUE(testsupport::csv_unquoted(added).ends_with(";réussi;\r\n")) << added;
    EXPECT_EQ(lines_of(added, "\r\n").size(), 1u) << added;
    file.close();
    fs::remove(journal);
}

TEST(StationDialogue, CtrlCDuringABatchRecordsTheInterruptedBoardsThenEnds) {
    // Under Wine, SIGINT reaches the program as CTRL_C_EVENT; Wine takes longer to start.
    const bool under_runner = std::getenv("FLASH_STATION_RUNNER") != nullptr;
    Station station;
    // The board on ttyUSB0 waits and never finishes by itself, while the one on ttyACM0 has no
    // outcome set and succeeds.
    ProcessOptions options = options_for(station, {.input = "1\n\n", .outcomes = "/dev/ttyUSB0\twait"});
    // With the input closed, the program would read an end of input, which ends a run at its
    // prompts. Keeping it open leaves the interrupt as the only thing that stops this run.
    options.close_input = false;
    // The delay has to cover the start of the program, the dialogue and the end of the ttyACM0
    // board: the expected total of 1 out of 2 holds only if that board finished before the signal.
    options.interrupt_after = std::chrono::milliseconds(under_runner ? 3000 : 500);
    options.timeout = std::chrono::seconds(20);
    const auto result = testsupport::run_process(options);
    EXPECT_FALSE(result.timed_out);
    // The finished board is in the total but gets no success line, and neither the next-batch
    // prompt nor the final pause appears.
    EXPECT_EQ(result.out, TITLE + MENU + SEARCH + USB_PORTS_FOUND + batch(1, USB_PORTS) + "\n" +
                              "❌ « /dev/ttyUSB0 » : téléversement interrompu. La mémoire de la carte n'a pas été modifiée.\n" +
                              "\nCartes réussies en tout : 1 sur 2.\nJournal : « " + station.path_of(JOURNAL) + " »\n");
    // The shell's convention for a process ended by a signal: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(result.status, 130);
    // The board that had finished has its line; the interrupted one too, "interrompu", with its memory.
    const auto entries = journal_entries(station.journal());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][0], "/dev/ttyACM0");
    EXPECT_EQ(entries[0][12], "réussi");
    EXPECT_EQ(entries[1][0], "/dev/ttyUSB0");
    EXPECT_EQ(entries[1][12], "interrompu");
    EXPECT_EQ(entries[1][13], "La mémoire de la carte n'a pas été modifiée.");
}

TEST(StationDialogue, DetectedPortsAreShownOnceAndFlashedOnlyAfterEntree) {
    struct Case {
        const char* name;
        std::string answers;  // after the plan
        std::string shown;    // after the search
        std::vector<std::string> requests;
    };
    // A second batch finds the first board still there and a new port.
    const std::string ports = "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller\n--\n"
                              "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller\n/dev/ttyUSB1\tUSB Serial";
    // Only the first search's port is in the list to confirm; ttyUSB1 appears in the second
    // listing.
    const std::string first = ports_found({{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller"}});
    const std::string one_board = "\n" + succeeded("/dev/ttyUSB0") + "Cartes réussies : 1 sur 1.\n";
    const std::string two_boards = "\n" + succeeded("/dev/ttyUSB0") + succeeded("/dev/ttyUSB1") + "Cartes réussies : 2 sur 2.\n";
    // In the last case, the empty lines confirm the list and ask for a second batch. The new port
    // is marked "(nouveau)" but isn't confirmed again, and the totals add 1 and 2 to make 3. At
    // the list, 0 and the end of input both leave without flashing.
    const std::vector<Case> cases = {
        {"0 at the list: no board touched", "0\n", first + "\nCartes réussies en tout : 0 sur 0.\n", {}},
        {"the end of input at the list", "", first + "\nCartes réussies en tout : 0 sur 0.\n", {}},
        {"two batches, the new port named in the second",
         "\n\n0\n",
         first + batch(1, {"/dev/ttyUSB0"}) + one_board + NEXT + SEARCH +
             "Lot 2 : « /dev/ttyUSB0 », « /dev/ttyUSB1 » (nouveau)\n" + UPLOAD + two_boards + NEXT + "\nCartes réussies en tout : 3 sur 3.\n",
         {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        const auto result = run(station, {.ports = ports, .input = "1\n" + c.answers});
        // Each expected text stops at the totals, so the journal's path that follows isn't
        // compared here.
        EXPECT_TRUE(result.out.starts_with(TITLE + MENU + SEARCH + c.shown)) << result.out;
        std::vector<std::string> expected;
        for (const std::string& port : c.requests) expected.push_back(plan1_request(station, port));
        EXPECT_EQ(requests_of(station), sorted(expected));
    }
}

TEST(StationDialogue, VersionAndHelpAnswerAtOnceAndOtherOptionsAreUsageErrors) {
    Station station;
    const auto version = run(station, {.args = {"--version"}});
    EXPECT_EQ(version.out, "flash-station " PROJECT_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    for (const std::string help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const auto result = run(station, {.args = {help}});
        EXPECT_TRUE(result.out.starts_with("Utilisation :\n  flash-station : ")) << result.out;
        EXPECT_EQ(result.status, 0);
    }
    // An option is never taken for a port: no batch, no journal line.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-x"}, {"/dev/ttyUSB0", "--ports"}, {"-", "COM3"}}) {
        SCOPED_TRACE(args.front());
        // Nothing typed: the program ends without reading its input.
        const auto result = run(station, {.args = args});
        EXPECT_EQ(result.out, "");
        // Finds which argument must be named in the error: the first if it starts with a dash,
        // otherwise the last. For "/dev/ttyUSB0" and "--ports" it is "--ports".
        const std::string option = args.front().starts_with("-") ? args.front() : args.back();
        EXPECT_TRUE(result.err.starts_with("Option inconnue : « " + option + " ».\nUtilisation :\n")) << result.err;
        EXPECT_EQ(result.status, 2);
    }
    // An empty name is refused as a usage error too, even next to a valid port.
    const auto empty = run(station, {.args = {"COM3", ""}});
    EXPECT_TRUE(empty.err.starts_with("Le nom d'un port est vide.\nUtilisation :\n")) << empty.err;
    EXPECT_EQ(empty.status, 2);
    // All the runs above share this Station, so these two checks cover every one of them.
    EXPECT_TRUE(requests_of(station).empty());
    EXPECT_EQ(station.journal(), "");
}

TEST(StationDialogue, TheContinuousLineFlashesEachNewBoardOfTheConfirmedKindsAndLeavesTheOtherPortsAlone) {
    const std::string adapter = "CP2102 USB to UART Bridge Controller";
    const std::string first = "/dev/ttyUSB0\t" + adapter;
    // Listed at the search, at the line's start, then after each port sign:
    // a second board of the same kind and a GPS appear.
    const std::string later = first + "\n/dev/ttyUSB1\t" + adapter + "\n/dev/ttyACM0\tu-blox 7 - GPS/GNSS Receiver";
    const std::string continuous_prompt =
        "Appuyez sur Entrée pour les flasher, puis chaque carte dès qu'elle sera branchée (0 pour arrêter) : ";
    // The list as ports_found writes it but without its prompt, which depends on how the
    // continuous line was started.
    const std::string shown = "Ports trouvés :\n  « /dev/ttyUSB0 » : " + adapter + "\n" +
                              "Chacun va être redémarré puis flashé : débranchez ce qui n'est pas une carte à flasher (imprimante 3D, "
                              "GPS, Arduino...).\n";
    struct Case {
        const char* name;
        std::string ports;
        std::vector<std::string> args;
        std::string answers;  // after the plan
        std::string before_list;
        std::string prompt;
    };
    // In "ports", each "--" moves on to the next listing. The last case begins with an empty one,
    // so the first search finds nothing and the program waits for a board before it shows the
    // list. Lower-case c is accepted, as "oui" is.
    const std::vector<Case> cases = {
        {"--continu", first + "\n--\n" + first + "\n--\n" + later, {"--continu"}, "\n", SEARCH, continuous_prompt},
        {"C at the confirmation", first + "\n--\n" + first + "\n--\n" + later, {}, "c\n", SEARCH, FLASH_THEM},
        {"--continu with no board yet: the first one is waited for",
         "--\n" + first + "\n--\n" + first + "\n--\n" + later,
         {"--continu"},
         "\n",
         SEARCH + "Branchez une première carte : ses ports seront montrés avant d'être flashés.\n",
         continuous_prompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station station;
        // Each board written (its bar drawn), as a fresh board is.
        const auto result = run(station, {.ports = c.ports,
                                          .input = "1\n" + c.answers,
                                          .args = c.args,
                                          .outcomes = "/dev/ttyUSB0\tbar:0\n/dev/ttyUSB1\tbar:0",
                                          .signals = "3"});
        // The beginning is compared in full. The events after it are looked for one by one,
        // wherever they stand in the output.
        EXPECT_TRUE(result.out.starts_with(TITLE + MENU + c.before_list + shown + c.prompt + "\n")) << result.out;
        for (const std::string port : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
            EXPECT_NE(result.out.find("« " + port + " » : branchée\n"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("« " + port + " » : ✅ vérifiée, terminée : débranchez-la\n"), std::string::npos);
        }
        // Confirming the list covers the kind of adapter seen there, so the second CP2102 is
        // flashed without a question while the GPS is only reported. The list of requests below
        // shows that it was not written to.
        EXPECT_NE(result.out.find("« /dev/ttyACM0 » (u-blox 7 - GPS/GNSS Receiver) : nouveau port, pas d'un adaptateur "
                                  "confirmé comme carte : laissé tel quel.\n"),
                  std::string::npos);
        // The summary counts boards; the window waits for Entrée.
        EXPECT_NE(result.out.find("\nCartes : 2 (flashées : 2, déjà à jour : 0, échouées : 0)\nCartes par heure : "),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(result.out.ends_with(" (depuis la première carte réussie)" + station.end(2, 2) +
                                         "\nAppuyez sur Entrée pour terminer..."))
            << result.out;
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(requests_of(station), sorted({plan1_request(station, "/dev/ttyUSB0"), plan1_request(station, "/dev/ttyUSB1")}));
        const auto entries = journal_entries(station.journal());
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0][0], "/dev/ttyUSB0");
        EXPECT_EQ(entries[1][0], "/dev/ttyUSB1");
        for (const auto& entry : entries) EXPECT_EQ(entry[12], "réussi");
    }
}

TEST(StationDialogue, TheContinuousLineTakesNoPortAndCtrlCRecordsTheBoardsUnderWayAsInterrupted) {
    Station station;
    // Refused before the menu: standard output stays empty and the typed plan is never used.
    const auto with_ports = run(station, {.input = "1\n", .args = {"--continu", "COM3"}});
    EXPECT_EQ(with_ports.out, "");
    EXPECT_TRUE(with_ports.err.starts_with("L'option --continu flashe les cartes à mesure qu'elles sont branchées : ne donnez pas "
                                           "de port.\nUtilisation :\n"))
        << with_ports.err;
    EXPECT_EQ(with_ports.status, 2);

    const bool under_runner = std::getenv("FLASH_STATION_RUNNER") != nullptr;
    // The huge number of port signs keeps their source from closing first, which would end the
    // line normally before the interrupt arrives.
    ProcessOptions options = options_for(station, {.ports = "/dev/ttyUSB0\tCP2102 USB to UART Bridge Controller",
                                                   .input = "1\n\n",
                                                   .args = {"--continu"},
                                                   .outcomes = "/dev/ttyUSB0\twait",
                                                   .signals = "1000000"});
    options.close_input = false;
    // Must stay well under the 20-second timeout set next, or the process could be stopped for its
    // duration and not by the interrupt.
    options.interrupt_after = std::chrono::milliseconds(under_runner ? 3000 : 500);
    options.timeout = std::chrono::seconds(20);
    const auto result = testsupport::run_process(options);
    EXPECT_FALSE(result.timed_out);
    // The interrupted board said, then counted in the totals, with the journal's path.
    EXPECT_TRUE(result.out.ends_with("❌ « /dev/ttyUSB0 » : téléversement interrompu. La mémoire de la carte n'a pas été modifiée.\n"
                                     "\nCartes réussies en tout : 0 sur 1.\nJournal : « " +
                                     station.path_of(JOURNAL) + " »\n"))
        << result.out;
    EXPECT_EQ(result.status, 130);
    const auto entries = journal_entries(station.journal());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][12], "interrompu");
    EXPECT_EQ(entries[0][13], "La mémoire de la carte n'a pas été modifiée.");
}
