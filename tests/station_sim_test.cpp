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

#include <gtest/gtest.h>

#include <csignal>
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
    ProcessOptions options;
    options.argv = {(dir.path() / "flash-station-demo").string(), "--continu"};
    options.env["DEMO_BOARDS"] = "esp32#1@0-5,esp32#2@1-6,esp32#1@7-8";
    options.env["DEMO_SPEED"] = "fast";
    options.input = "1\n\n";  // the plan, Entrée for the first board
    options.cwd = fs::temp_directory_path();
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
