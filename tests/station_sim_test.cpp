// flash-station against several simulated chips at once, each on its own
// pseudo-terminal, named on its command line: the good boards get the images
// while a silent one, another chip and a port that vanishes fail alone, each
// with its own reason and MAC address in the outcome and the journal. And
// flash-station-demo with its boards.
#include "flasher/line/serial_line.hpp"
#include "simulator/simulated_chip.hpp"
#include "support/csv.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

namespace {

namespace ib = imagebuilder;

constexpr std::uint64_t FIRST_MAC = 0x240AC4000001;
const std::string JOURNAL = "flash-station-journal.csv";
// A pseudo-terminal has no modem lines: a flashed board is not restarted by the station.
const std::string PRESS_RESET_TO_START =
    "Appuyez sur le bouton EN/RESET de la carte (ou débranchez-la puis rebranchez-la) pour lancer le nouveau programme.\n";

std::string text_of(const ib::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string mac_text(std::uint64_t mac) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40 & 0xFF), unsigned(mac >> 32 & 0xFF),
                  unsigned(mac >> 24 & 0xFF), unsigned(mac >> 16 & 0xFF), unsigned(mac >> 8 & 0xFF), unsigned(mac & 0xFF));
    return text;
}

bool holds_at(const std::vector<std::uint8_t>& flash, std::size_t offset, const std::string& image) {
    return flash.size() >= offset + image.size() && std::equal(image.begin(), image.end(), flash.begin() + offset,
                                                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool erased(const std::vector<std::uint8_t>& flash) {
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t byte) { return byte == 0xFF; });
}

// The boards of the test, one simulated chip each.
// Boards of one batch with other flash sizes: each checked against the files.
enum class Kind { good, silent, other_chip, vanishing, two_mib, sixteen_mib };

struct Board {
    Kind kind;
    std::unique_ptr<simchip::SimulatedChip> chip;
    std::string mac;
};

std::vector<Board> boards_of(const std::vector<Kind>& kinds, bool paced = false) {
    std::vector<Board> boards;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        simchip::Config config;
        config.mac = FIRST_MAC + i;
        config.timing.paced = paced;
        if (kinds[i] == Kind::silent) config.faults.silent = true;
        if (kinds[i] == Kind::other_chip) config.faults.magic = simchip::ESP32S3_MAGIC;
        if (kinds[i] == Kind::vanishing) config.faults.vanish_after_blocks = 10;  // 40 KiB in
        if (kinds[i] == Kind::two_mib) simchip::apply_board("2mb", config);
        if (kinds[i] == Kind::sixteen_mib) simchip::apply_board("16mb", config);
        boards.push_back({kinds[i], std::make_unique<simchip::SimulatedChip>(config), mac_text(config.mac)});
    }
    return boards;
}

// flash-station copied into a folder of its own, with the images beside it.
class Station : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(FLASH_STATION, dir.path() / "flash-station");
        fs::permissions(dir.path() / "flash-station", fs::perms::owner_all);
        for (const auto& [name, content] : images) testsupport::write_file(dir.path() / name, content);
    }

    ProcessOptions options(const std::vector<Board>& boards, const std::string& input) const {
        ProcessOptions options;
        options.argv = {(dir.path() / "flash-station").string()};
        for (const Board& board : boards) options.argv.push_back(board.chip->device());
        options.input = input;
        options.cwd = fs::temp_directory_path();  // the images are found beside the program, not here
        options.timeout = std::chrono::seconds(120);
        return options;
    }

    std::string journal() const {
        return testsupport::csv_unquoted(raw_journal());
    }
    // The journal's bytes, its text fields in double quotes.
    std::string raw_journal() const {
        return fs::exists(dir.path() / JOURNAL) ? testsupport::read_file(dir.path() / JOURNAL) : "";
    }

    testsupport::TempDir dir;
    std::map<std::string, std::string> images = {
        {"bootloader.bin", text_of(ib::bootloader(ib::random_bytes(20 * 1024, 1)))},
        {"partitions.bin", text_of(ib::partition_table(ib::single_app_partitions()))},
        {"firmware.bin", text_of(ib::application(ib::random_bytes(120 * 1024, 2)))},
    };
};

// The journal's lines after its header.
std::vector<std::string> journal_lines(const std::string& journal) {
    std::vector<std::string> lines;
    std::size_t start = journal.find("\r\n");
    if (start == std::string::npos) return lines;
    start += 2;
    for (std::size_t end; (end = journal.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(journal.substr(start, end - start));
    }
    return lines;
}

std::string journal_line_of(const std::vector<std::string>& lines, const std::string& port) {
    for (const std::string& line : lines) {
        if (line.find(";" + port + ";") != std::string::npos) return line;
    }
    return "(no line for " + port + ")";
}

}  // namespace

TEST_F(Station, SeveralChipsAtOnceTheGoodOnesWrittenTheOthersFailingAlone) {
    const std::vector<Board> boards =
        boards_of({Kind::good, Kind::silent, Kind::good, Kind::other_chip, Kind::vanishing, Kind::two_mib, Kind::sixteen_mib});
    const ProcessResult result = testsupport::run_process(options(boards, "2\noui\n0\n"));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("Cartes réussies : 3 sur 7.\n"), std::string::npos) << result.out;

    const std::vector<std::string> lines = journal_lines(journal());
    EXPECT_EQ(lines.size(), boards.size()) << journal();
    for (const Board& board : boards) {
        const std::string port = board.chip->device();
        SCOPED_TRACE(port);
        const std::vector<std::uint8_t> flash = board.chip->flash();
        const std::string journaled = journal_line_of(lines, port);
        std::string outcome;
        switch (board.kind) {
        case Kind::good:
            outcome = "✅ « " + port + " » (ESP32-D0WD-V3, " + board.mac + ") : téléversement terminé. " + PRESS_RESET_TO_START;
            EXPECT_TRUE(holds_at(flash, 0x1000, images["bootloader.bin"]));
            EXPECT_TRUE(holds_at(flash, 0x8000, images["partitions.bin"]));
            EXPECT_TRUE(holds_at(flash, 0x10000, images["firmware.bin"]));
            EXPECT_NE(journaled.find(";" + board.mac + ";ESP32-D0WD-V3;v3.1;4 Mio;GigaDevice;Bootloader + Partitions + Firmware;"),
                      std::string::npos)
                << journaled;
            EXPECT_TRUE(journaled.ends_with(";réussi;")) << journaled;
            break;
        case Kind::silent:
            // A pseudo-terminal is no USB adapter: the flasher says so first.
            outcome = "❌ « " + port + " » : Le port « " + port + " » n'est pas un adaptateur USB : ";
            EXPECT_TRUE(erased(flash));
            EXPECT_NE(journaled.find(";;Bootloader + Partitions + Firmware;"), std::string::npos) << journaled;
            EXPECT_NE(journaled.find(";échec;Le port « " + port + " » n'est pas un adaptateur USB"), std::string::npos);
            break;
        case Kind::other_chip:
            outcome = "❌ « " + port + " » : La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine. "
                      "La mémoire de la carte n'a pas été modifiée.\n";
            EXPECT_TRUE(erased(flash));
            // The whole message on one line: the reason, the advice for a board without modem lines, the memory.
            EXPECT_NE(journaled.find(";échec;La puce de cette carte est un ESP32-S3 : ce programme ne flashe que "
                                     "l'ESP32 d'origine. Appuyez sur le bouton EN/RESET"),
                      std::string::npos)
                << journaled;
            EXPECT_TRUE(journaled.ends_with(". La mémoire de la carte n'a pas été modifiée.")) << journaled;
            break;
        case Kind::two_mib:
            // The bootloader's header says 4 MB: refused on this board alone, before anything is erased.
            outcome = "❌ « " + port + " » (ESP32-D0WD-V3, " + board.mac + ") : Le bootloader « bootloader.bin » est fait pour "
                      "une mémoire flash de 4 Mio (taille inscrite dans son en-tête), mais cette carte n'en a que 2 Mio";
            EXPECT_TRUE(erased(flash));
            EXPECT_NE(journaled.find(";" + board.mac + ";ESP32-D0WD-V3;v3.1;2 Mio;GigaDevice;"), std::string::npos) << journaled;
            EXPECT_TRUE(journaled.ends_with("La mémoire de la carte n'a pas été modifiée.")) << journaled;
            break;
        case Kind::sixteen_mib:
            outcome = "✅ « " + port + " » (ESP32-D0WD-V3, " + board.mac + ") : téléversement terminé. " + PRESS_RESET_TO_START;
            EXPECT_TRUE(holds_at(flash, 0x10000, images["firmware.bin"]));
            EXPECT_NE(journaled.find(";" + board.mac + ";ESP32-D0WD-V3;v3.1;16 Mio;Winbond;"), std::string::npos) << journaled;
            break;
        case Kind::vanishing:
            outcome = "❌ « " + port + " » (ESP32-D0WD-V3, " + board.mac + ") : La liaison avec la carte est perdue : le port série « " + port +
                      " » a disparu (câble débranché ?). La mémoire de la carte a été réécrite en partie : rebranchez-la, elle "
                      "sera reprise au lot suivant.\n";
            EXPECT_NE(journaled.find(";" + board.mac + ";"), std::string::npos) << journaled;
            EXPECT_TRUE(journaled.ends_with("a disparu (câble débranché ?). La mémoire de la carte a été réécrite en partie : "
                                            "relancez le téléversement avant d'utiliser la carte."))
                << journaled;
            break;
        }
        EXPECT_NE(result.out.find("\n" + outcome), std::string::npos) << result.out;
    }
}

TEST_F(Station, CtrlCStopsEverySessionReleasesEveryPortAndRecordsEveryBoard) {
    // Paced like real boards, so that the batch is under way when Ctrl+C comes.
    const std::vector<Board> boards = boards_of({Kind::good, Kind::good, Kind::silent}, true);
    ProcessOptions interrupted = options(boards, "1\n");
    interrupted.close_input = false;
    interrupted.interrupt_after = std::chrono::milliseconds(1500);
    const ProcessResult result = testsupport::run_process(interrupted);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 130) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
    for (const Board& board : boards) {
        SCOPED_TRACE(board.chip->device());
        EXPECT_NO_THROW(esprom::open_serial_line(board.chip->device(), 115200)) << "the port is still held";
    }
    // Every board has its line: finished, or interrupted with what became of
    // its memory (a pseudo-terminal has no modem lines to restart it).
    const std::vector<std::string> lines = journal_lines(journal());
    EXPECT_EQ(lines.size(), boards.size()) << journal();
    for (const std::string& line : lines) {
        const bool interrupted = line.find(";interrompu;Appuyez sur le bouton EN/RESET de la carte pour la redémarrer. La "
                                           "mémoire de la carte ") != std::string::npos;
        EXPECT_TRUE(line.ends_with(";réussi;") || interrupted) << line;
    }
    const std::string silent_port = boards[2].chip->device();
    for (const std::string& line : lines) {
        if (line.find(";" + silent_port + ";") != std::string::npos) {
            EXPECT_TRUE(line.ends_with(";interrompu;Appuyez sur le bouton EN/RESET de la carte pour la redémarrer. La "
                                       "mémoire de la carte n'a pas été modifiée."))
                << line;
        }
    }
    EXPECT_NE(result.out.find("❌ « " + silent_port + " » : téléversement interrompu. "), std::string::npos) << result.out;
}

namespace {

// The station's demo and its sample images, copied into `folder`: its
// journal is then written there.
void copy_station_demo(const fs::path& folder) {
    fs::copy_file(FLASH_STATION_DEMO, folder / "flash-station-demo");
    fs::permissions(folder / "flash-station-demo", fs::perms::owner_all);
    const fs::path samples = fs::path(FLASH_STATION_DEMO).parent_path();
    for (const char* image : {"bootloader.bin", "partitions.bin", "firmware.bin"}) {
        fs::copy_file(samples / image, folder / image);
    }
}

// The demo's line in `folder` with the boards of `schedule` (DEMO_BOARDS):
// the plan 1 chosen, then Entrée for the first board.
ProcessOptions demo_line(const fs::path& folder, const std::string& schedule) {
    ProcessOptions options;
    options.argv = {(folder / "flash-station-demo").string(), "--continu"};
    options.env["DEMO_BOARDS"] = schedule;
    options.input = "1\n\n";
    options.cwd = fs::temp_directory_path();
    return options;
}

// The line started on a terminal: the plan 1 chosen, then Entrée at the
// ports found. False when either question does not come.
bool line_started(testsupport::TerminalSession& session) {
    if (!session.wait_for("Votre choix : ")) return false;
    session.type("1\r");
    if (!session.wait_for("(0 pour arrêter) : ")) return false;
    session.type("\r");
    return true;
}

// The journal at `path`, empty, held locked (flock) on a descriptor of the
// test's own, as another program holding it would, until the end of its scope.
class LockedJournal {
public:
    explicit LockedJournal(const fs::path& path) {
        testsupport::write_file(path, "");
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    LockedJournal(const LockedJournal&) = delete;
    LockedJournal& operator=(const LockedJournal&) = delete;
    ~LockedJournal() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace

TEST(StationDemo, EachBoardEndsAsAUserWouldExpectAndEveryBatchHasFreshBoards) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    ProcessOptions options;
    options.argv = {(dir.path() / "flash-station-demo").string()};
    options.env["DEMO_BOARDS"] = "esp32,esp32s3,esp32";
    options.env["DEMO_SPEED"] = "fast";  // outcomes only: no need for a real board's pace
    options.input = "1\n\n\n0\n";  // the plan, Entrée for the ports found, a second batch, 0
    options.cwd = fs::temp_directory_path();
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    for (const char* mac : {"24:0a:c4:00:00:01", "24:0a:c4:00:00:03", "24:0a:c4:00:01:01", "24:0a:c4:00:01:03"}) {
        EXPECT_NE(result.out.find(std::string(" (ESP32-D0WD-V3, ") + mac + ") : téléversement terminé.\n"), std::string::npos)
            << mac << result.out;
    }
    EXPECT_NE(result.out.find(" : La puce de cette carte est un ESP32-S3"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Cartes réussies en tout : 4 sur 6.\n"), std::string::npos) << result.out;
    EXPECT_EQ(journal_lines(testsupport::csv_unquoted(testsupport::read_file(dir.path() / JOURNAL))).size(), 6u);
}

TEST(StationDemo, EachBoardsRestartIsToldOnItsOutcomeLineAsTheConsoleTellsIt) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    ProcessOptions options;
    options.argv = {(dir.path() / "flash-station-demo").string()};
    options.env["DEMO_BOARDS"] = "esp32,26mhz,silent-boot,boot-held";
    options.env["DEMO_SPEED"] = "fast";
    options.input = "1\n\n0\n";  // the plan, Entrée for the ports found, 0
    options.cwd = fs::temp_directory_path();
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Restarted, its text at 115200, at 74880, or none but its lines seen to reset it.
    for (const char* mac : {"24:0a:c4:00:00:01", "24:0a:c4:00:00:02", "24:0a:c4:00:00:03"}) {
        EXPECT_NE(result.out.find(std::string(" (ESP32-D0WD-V3, ") + mac + ") : téléversement terminé.\n"), std::string::npos)
            << mac << result.out;
    }
    EXPECT_NE(result.out.find(" (ESP32-D0WD-V3, 24:0a:c4:00:00:04) : téléversement terminé. La carte a redémarré dans son "
                              "mode téléchargement, pas dans son programme : le bouton BOOT est encore appuyé, ou un cavalier "
                              "relie GPIO0 à la masse. Relâchez BOOT ou retirez le cavalier, puis appuyez sur le bouton "
                              "EN/RESET de la carte pour lancer le nouveau programme.\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Cartes réussies : 4 sur 4.\n"), std::string::npos) << result.out;
}

// The demo's boards plugged and unplugged by the clock, for the continuous
// line: two boards side by side, then the first plugged back after its
// success, recognised by its MAC address and not rewritten. The schedule
// leaves each board seconds more than it needs.
TEST(StationDemo, BoardsOnAScheduleArePluggedAndUnpluggedForTheContinuousLine) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    ProcessOptions options = demo_line(dir.path(), "esp32#1@0-5,esp32#2@1-6,esp32#1@7-8");
    options.env["DEMO_SPEED"] = "fast";
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::vector<std::string> lines = journal_lines(testsupport::csv_unquoted(testsupport::read_file(dir.path() / JOURNAL)));
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_NE(lines[0].find(";24:0a:c4:00:01:00;"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(";réussi;")) << lines[0];
    EXPECT_NE(lines[1].find(";24:0a:c4:00:02:00;"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(";réussi;")) << lines[1];
    EXPECT_NE(lines[2].find(";24:0a:c4:00:01:00;"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(";réussi;déjà flashée à "), std::string::npos) << lines[2];
    EXPECT_NE(result.out.find("Cartes réussies en tout : 2 sur 2.\n"), std::string::npos) << result.out;
}

// A line as an operator runs it, at a real board's pace: a board flashed,
// then plugged back after its success; a board pulled out two seconds after
// its plugging, then plugged back and flashed; a silent port. Three boards,
// not five pluggings: the screen's counts, the summary and the journal (each
// board's last line) say the same.
TEST(StationDemo, TheLineCountsBoardsByTheirLastOutcomeOnScreenInTheSummaryAndInTheJournal) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    ProcessOptions options = demo_line(dir.path(), "esp32#1@0-8,silent#2@0.5-20,esp32#3@1-3,esp32#3@5-12,esp32#1@10-14");
    options.timeout = std::chrono::seconds(120);
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << "a board failed" << result.out;

    std::vector<std::vector<std::string>> entries = testsupport::csv_rows(testsupport::read_file(dir.path() / JOURNAL));
    ASSERT_FALSE(entries.empty());
    entries.erase(entries.begin());
    ASSERT_EQ(entries.size(), 5u) << result.out;
    constexpr std::size_t PORT = 2, MAC = 3, RESULT = 14, MESSAGE = 15;
    // Each board's pluggings, by its MAC address (its port when it has none).
    std::map<std::string, std::vector<const std::vector<std::string>*>> boards;
    for (const auto& entry : entries) boards[entry[MAC].empty() ? entry[PORT] : entry[MAC]].push_back(&entry);
    ASSERT_EQ(boards.size(), 3u);
    const auto& first = boards.at("24:0a:c4:00:01:00");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ((*first[0])[RESULT], "réussi");
    EXPECT_EQ((*first[1])[RESULT], "réussi");
    EXPECT_TRUE((*first[1])[MESSAGE].starts_with("déjà flashée à ")) << (*first[1])[MESSAGE];
    const auto& pulled = boards.at("24:0a:c4:00:03:00");
    ASSERT_EQ(pulled.size(), 2u);
    EXPECT_EQ((*pulled[0])[RESULT], "échec");
    EXPECT_TRUE((*pulled[0])[MESSAGE].starts_with("débranchée ")) << (*pulled[0])[MESSAGE];
    EXPECT_EQ((*pulled[1])[RESULT], "réussi");
    const std::vector<std::string>* silent = nullptr;
    for (const auto& [key, pluggings] : boards) {
        if (key.starts_with("/")) silent = pluggings.back();
    }
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ((*silent)[RESULT], "échec");
    const std::string silent_port = (*silent)[PORT];
    EXPECT_EQ((*silent)[MESSAGE], "La carte ne répond pas sur « " + silent_port +
                                      " ». Débranchez-la puis rebranchez-la ; si elle ne répond toujours pas (carte qui ne "
                                      "passe pas seule en mode téléchargement), maintenez son bouton BOOT en la rebranchant. "
                                      "La mémoire de la carte n'a pas été modifiée.");

    // The screen: the silent board's line and the counts after the last board.
    EXPECT_NE(result.out.find("« " + silent_port + " » : ❌ muette : rebranchez-la (BOOT si besoin)\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Flashées : 2   À jour : 0   Échouées : 1   En cours : 0   Par heure : "), std::string::npos)
        << result.out;
    // The summary.
    EXPECT_NE(result.out.find("\nCartes : 3 (flashées : 2, déjà à jour : 0, échouées : 1)\nCartes par heure : "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" (depuis la première carte réussie)\nCartes à mettre de côté ou à rebrancher :\n  « " +
                              silent_port + " » : muette : rebranchez-la (BOOT si besoin)\nCartes réussies en tout : 2 sur 3.\n"
                              "Journal : « " + (dir.path() / JOURNAL).string() + " »\n\nAppuyez sur Entrée pour terminer..."),
              std::string::npos)
        << result.out;
}

// On a terminal, the line says its keys under the counts; F ends it once the
// boards under way are done, no board plugged later is taken, the summary
// waits for Entrée and the terminal shows the keys typed again.
TEST(StationDemo, TheFinishKeyEndsTheLineAfterTheBoardsUnderWay) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    testsupport::TerminalSession session({(dir.path() / "flash-station-demo").string(), "--continu"},
                                         {{"DEMO_BOARDS", "esp32#1@0-60,esp32#2@40-60"}},
                                         testsupport::TerminalSession::Keys::cooked, 80);
    ASSERT_TRUE(line_started(session)) << session.shown();
    ASSERT_TRUE(session.wait_for("F : finir après les cartes en cours   P : pause   Ctrl+C : arrêt immédiat"))
        << session.shown();
    // F while the first board is written, at a real board's pace.
    ASSERT_TRUE(session.wait_for("firmware.bin")) << session.shown();
    session.type("f");
    ASSERT_TRUE(session.wait_for("Fin demandée : fin après les cartes en cours   Ctrl+C : arrêter")) << session.shown();
    ASSERT_TRUE(session.wait_for("Cartes réussies en tout : 1 sur 1.")) << session.shown();
    ASSERT_TRUE(session.wait_for("Appuyez sur Entrée pour terminer...")) << session.shown();
    EXPECT_TRUE(session.shows_typed_keys()) << "the terminal given back before the closing wait";
    session.type("\r");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    std::vector<std::vector<std::string>> entries = testsupport::csv_rows(testsupport::read_file(dir.path() / JOURNAL));
    ASSERT_EQ(entries.size(), 2u) << "the header and the one board";
    EXPECT_EQ(entries[1][14], "réussi");
}

// Ctrl+C during the line, keys read one by one: it ends at once, the board
// under way journaled, and the terminal shows the keys typed again.
TEST(StationDemo, CtrlCDuringTheLineEndsItAtOnceAndGivesTheTerminalBack) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    testsupport::TerminalSession session({(dir.path() / "flash-station-demo").string(), "--continu"},
                                         {{"DEMO_BOARDS", "esp32#1@0-60"}}, testsupport::TerminalSession::Keys::cooked, 80);
    ASSERT_TRUE(line_started(session)) << session.shown();
    ASSERT_TRUE(session.wait_for("F : finir après les cartes en cours")) << session.shown();
    ASSERT_TRUE(session.wait_for("firmware.bin")) << session.shown();
    session.type("\x03");
    EXPECT_EQ(session.finish(), 130) << session.shown();
    EXPECT_TRUE(session.shows_typed_keys());
    EXPECT_NE(session.shown().find("Cartes réussies en tout : 0 sur 1."), std::string::npos) << session.shown();
    const std::vector<std::vector<std::string>> entries = testsupport::csv_rows(testsupport::read_file(dir.path() / JOURNAL));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1][14], "interrompu");
}

// P pauses the intake: a board plugged meanwhile waits, said under the
// counts, and is flashed once P is pressed again.
TEST(StationDemo, ThePauseKeyHoldsTheBoardsPluggedMeanwhileUntilItIsPressedAgain) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    testsupport::TerminalSession session({(dir.path() / "flash-station-demo").string(), "--continu"},
                                         {{"DEMO_BOARDS", "esp32#1@0-60,esp32#2@8-60"}, {"DEMO_SPEED", "fast"}},
                                         testsupport::TerminalSession::Keys::cooked, 80);
    ASSERT_TRUE(line_started(session)) << session.shown();
    ASSERT_TRUE(session.wait_for("F : finir après les cartes en cours   P : pause   Ctrl+C : arrêt immédiat"))
        << session.shown();
    session.type("p");
    ASSERT_TRUE(session.wait_for("En pause (0 en attente)   P : reprendre   F : finir   Ctrl+C : arrêter")) << session.shown();
    // The second board, plugged eight seconds after the line started, waits.
    ASSERT_TRUE(session.wait_for("En pause (1 en attente)")) << session.shown();
    std::vector<std::vector<std::string>> entries = testsupport::csv_rows(testsupport::read_file(dir.path() / JOURNAL));
    EXPECT_EQ(entries.size(), 2u) << "the header and the first board only";
    session.type("p");
    ASSERT_TRUE(session.wait_for("Flashées : 2")) << session.shown();
    session.type("f");
    ASSERT_TRUE(session.wait_for("Appuyez sur Entrée pour terminer...")) << session.shown();
    session.type("\r");
    EXPECT_EQ(session.finish(), 0) << session.shown();
    entries = testsupport::csv_rows(testsupport::read_file(dir.path() / JOURNAL));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2][3], "24:0a:c4:00:02:00");
    EXPECT_EQ(entries[2][14], "réussi");
}

// Thirty boards on a terminal of 24 rows: the finished ones past the room
// fold into a count, the counts and the keys stay on screen.
TEST(StationDemo, ThirtyBoardsOnTwentyFourRowsFoldIntoACount) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    std::string schedule;
    for (int board = 1; board <= 30; ++board) schedule += (board > 1 ? "," : "") + std::string("esp32@0-600");
    testsupport::TerminalSession session({(dir.path() / "flash-station-demo").string(), "--continu"},
                                         {{"DEMO_BOARDS", schedule}, {"DEMO_SPEED", "fast"}},
                                         testsupport::TerminalSession::Keys::cooked, 80);
    ASSERT_TRUE(line_started(session)) << session.shown();
    // 23 rows for the block: the counts, the keys, the fold and twenty boards.
    ASSERT_TRUE(session.wait_for("Flashées : 30   À jour : 0   Échouées : 0   En cours : 0   Par heure : ")) << session.shown();
    ASSERT_TRUE(session.wait_for("… 10 cartes terminées à débrancher\n")) << session.shown();
    session.type("f");
    ASSERT_TRUE(session.wait_for("Cartes réussies en tout : 30 sur 30.")) << session.shown();
    ASSERT_TRUE(session.wait_for("Appuyez sur Entrée pour terminer...")) << session.shown();
    session.type("\r");
    EXPECT_EQ(session.finish(), 0) << session.shown();
}

// The journal held locked by another program (flock) for the whole line: the
// line goes on, every board flashed; at its end it says which boards' lines
// the journal did not get, and ends in failure.
TEST(StationDemo, AJournalLockedAllTheLineLongIsSaidWithItsBoardsAndEndsInFailure) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    const fs::path journal = dir.path() / JOURNAL;
    const LockedJournal held(journal);
    ASSERT_TRUE(held.locked());
    ProcessOptions options = demo_line(dir.path(), "esp32#1@0-4,esp32#2@1-5");
    options.env["DEMO_SPEED"] = "fast";
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("Le journal est verrouillé par un autre programme : ses lignes attendent, dans l'ordre, "
                              "qu'il le libère.\n"),
              std::string::npos)
        << result.out;
    // The boards by their ports (the demo's) and MAC addresses, in the order they ended.
    const std::string said = "❌ Le journal « " + journal.string() + " » n'a pas reçu la ligne de 2 cartes : « ";
    const std::size_t at = result.out.find(said);
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
    EXPECT_LT(line.find(" (24:0a:c4:00:01:00), « "), line.find(" (24:0a:c4:00:02:00). ")) << line;
    EXPECT_TRUE(line.ends_with(" (24:0a:c4:00:02:00). Raison : un autre programme tenait le fichier verrouillé. Notez ces "
                               "cartes à la main."))
        << line;
    EXPECT_TRUE(journal_lines(testsupport::read_file(journal)).empty());
}

// Ctrl+C while the journal is held locked: the program ends all the same,
// saying which boards' lines the journal did not get.
TEST(StationDemo, CtrlCEndsTheLineThoughTheJournalIsHeldLocked) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    const fs::path journal = dir.path() / JOURNAL;
    const LockedJournal held(journal);
    ASSERT_TRUE(held.locked());
    ProcessOptions options = demo_line(dir.path(), "esp32#1@0-20,esp32#2@1-20");
    options.env["DEMO_SPEED"] = "fast";
    options.close_input = false;
    options.signal_when_out_holds = "Le journal est verrouillé par un autre programme";
    const ProcessResult result = testsupport::run_process(options);
    ASSERT_FALSE(result.timed_out) << result.out;
    EXPECT_EQ(result.status, 130) << result.out;
    const std::size_t said = result.out.find("❌ Le journal « " + journal.string() + " » n'a pas reçu la ligne de ");
    ASSERT_NE(said, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" (24:0a:c4:00:01:00)", said), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Raison : un autre programme tenait le fichier verrouillé. Notez ces cartes à la main.\n", said),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(journal_lines(testsupport::read_file(journal)).empty());
}

// A terminal stopped by Ctrl+S all the line long: the boards are still
// detected, flashed and journaled; SIGTERM then ends the program within a few
// seconds though its screen cannot be written.
TEST(StationDemo, AStoppedTerminalStopsOnlyTheScreen) {
    testsupport::TempDir dir;
    copy_station_demo(dir.path());
    const fs::path journal = dir.path() / JOURNAL;
    testsupport::TerminalSession terminal({(dir.path() / "flash-station-demo").string(), "--continu"},
                                          {{"DEMO_BOARDS", "esp32#1@2-5,esp32#2@3-6,esp32#3@4-7"}, {"DEMO_SPEED", "fast"}},
                                          testsupport::TerminalSession::Keys::cooked, 80);
    ASSERT_TRUE(terminal.wait_for("Votre choix"));
    terminal.type("1\n");
    ASSERT_TRUE(terminal.wait_for("(0 pour arrêter)"));
    terminal.type("\n");
    // The line's counts on the screen, before its first board: then Ctrl+S, the terminal takes no more output.
    ASSERT_TRUE(terminal.wait_for("Flashées : 0"));
    terminal.type("\x13");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (journal_lines(fs::exists(journal) ? testsupport::read_file(journal) : "").size() < 3 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> lines = journal_lines(testsupport::read_file(journal));
    ASSERT_EQ(lines.size(), 3u) << testsupport::read_file(journal);
    for (const std::string& line : lines) EXPECT_NE(line.find(";\"réussi\";"), std::string::npos) << line;
    terminal.send(SIGTERM);
    EXPECT_EQ(terminal.finish(), 128 + SIGTERM);
}

// Two names for one port are one board, flashed once, with one journal line;
// a port named to harm (a formula, an escape sequence, quotes) reaches
// neither the terminal nor the spreadsheet as such.
TEST_F(Station, OneBoardOneLineAndHostileNamesStayText) {
    const std::vector<Board> boards = boards_of({Kind::good, Kind::other_chip});
    fs::create_symlink(boards[0].chip->device(), dir.path() / "board-link");
    const std::string hostile = "=HYPERLINK(\"x\")\x1b[2J;";
    fs::create_symlink(boards[1].chip->device(), dir.path() / hostile);
    ProcessOptions given = options(boards, "1\n0\n");
    given.argv = {(dir.path() / "flash-station").string(), boards[0].chip->device(), (dir.path() / "board-link").string(),
                  hostile};
    given.cwd = dir.path();
    const ProcessResult result = testsupport::run_process(given);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1) << result.out;
    const std::string shown_hostile = "=HYPERLINK(\"x\")\xEF\xBF\xBD[2J;";
    EXPECT_NE(result.out.find("Lot 1 : « " + boards[0].chip->device() + " », « " + shown_hostile + " »\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << "no escape sequence from a port name reaches the terminal";
    const std::vector<std::string> lines = journal_lines(journal());
    ASSERT_EQ(lines.size(), 2u) << journal();
    EXPECT_TRUE(journal_line_of(lines, boards[0].chip->device()).ends_with(";réussi;")) << journal();
    const std::string hostile_line = journal_line_of(journal_lines(raw_journal()), "\"'=HYPERLINK(\"\"x\"\")\xEF\xBF\xBD[2J;\"");
    EXPECT_NE(hostile_line.find(";\"échec\";\"La puce de cette carte est un ESP32-S3"), std::string::npos) << raw_journal();
    EXPECT_EQ(journal().find('\x1b'), std::string::npos);
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl+\) while the boards connect and while they are
// written: every board gets its "interrompu" line with its memory, said on
// the screen too, and the station ends with 128 + the signal.
TEST_F(Station, EachSignalAtEachStageRecordsEveryBoardInterrupted) {
    struct Stage {
        const char* name;
        const char* text;  // on standard output when the signal is sent
        bool good_board_written;  // the good board's memory was surely partly rewritten
    };
    // Once the good board is identified, the silent one is still connecting.
    const std::vector<Stage> stages = {
        {"connecting", " (adresse MAC ", false},
        {"writing", " : firmware.bin à 50 %", true},
    };
    // Large enough for the plain display's halfway line.
    testsupport::write_file(dir.path() / "firmware.bin", text_of(ib::application(ib::random_bytes(160 * 1024, 3))));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(std::string(stage.name) + ", signal " + std::to_string(signal));
            fs::remove(dir.path() / JOURNAL);
            const std::vector<Board> boards = boards_of({Kind::good, Kind::silent}, true);
            ProcessOptions interrupted = options(boards, "1\n");
            interrupted.close_input = false;
            interrupted.signal_when_out_holds = stage.text;
            interrupted.signal_number = signal;
            const ProcessResult result = testsupport::run_process(interrupted);
            ASSERT_FALSE(result.timed_out);
            EXPECT_EQ(result.status, 128 + signal) << result.out;
            const std::vector<std::string> lines = journal_lines(journal());
            ASSERT_EQ(lines.size(), 2u) << journal();
            const std::string untouched = "La mémoire de la carte n'a pas été modifiée.";
            const std::string rewritten =
                "La mémoire de la carte a été réécrite en partie : relancez le téléversement avant d'utiliser la carte.";
            const std::string good = journal_line_of(lines, boards[0].chip->device());
            const std::string cut = ";interrompu;Appuyez sur le bouton EN/RESET de la carte pour la redémarrer. ";
            EXPECT_TRUE(good.ends_with(cut + rewritten) || (!stage.good_board_written && good.ends_with(cut + untouched)))
                << good;
            const std::string silent = journal_line_of(lines, boards[1].chip->device());
            EXPECT_TRUE(silent.ends_with(";interrompu;Appuyez sur le bouton EN/RESET de la carte pour la redémarrer. " +
                                         untouched))
                << silent;
            for (const Board& board : boards) {
                EXPECT_NE(result.out.find("❌ « " + board.chip->device() + " » : téléversement interrompu. "),
                          std::string::npos)
                    << result.out;
            }
        }
    }
}

// A reader that goes away (flash-station | head) does not stop the batch.
TEST_F(Station, AReaderThatGoesAwayDoesNotStopTheBatch) {
    const std::vector<Board> boards = boards_of({Kind::good, Kind::good});
    ProcessOptions closed = options(boards, "1\n0\n");
    closed.close_out_when_it_holds = "Lot 1 : ";
    const ProcessResult result = testsupport::run_process(closed);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    const std::vector<std::string> lines = journal_lines(journal());
    ASSERT_EQ(lines.size(), 2u) << journal();
    for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(";réussi;")) << line;
    for (const Board& board : boards) EXPECT_TRUE(holds_at(board.chip->flash(), 0x10000, images["firmware.bin"]));
}
