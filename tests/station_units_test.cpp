// The station's parts on their own: the journal's lines and file under
// concurrent finishes, its dates, the board lines, and a board's progress as
// its session reports it.
#include "board_display.hpp"
#include "board_progress.hpp"
#include "board_table.hpp"
#include "failure_text.hpp"
#include "journal.hpp"
#include "timestamp.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The UTF-8 byte order mark, three bytes long. It belongs to the file and not to the header text:
// journal_header() is compared with HEADER alone, while the file tests expect BOM + HEADER at
// offset 0.
const std::string BOM = "\xEF\xBB\xBF";
// Sixteen columns separated by semicolons and closed by CRLF. A column added, moved or renamed
// here has to match the literal records in the tests below, whose fields follow the same order.
// Only firmware.bin has project and version columns; the other two files give just their MD5.
const std::string HEADER =
    "\"Date\";\"Décalage UTC\";\"Port\";\"Adresse MAC\";\"Puce\";\"Révision\";\"Mémoire flash\";\"Fabricant de la flash\";\"Plan\";"
    "\"MD5 de bootloader.bin\";\"MD5 de partitions.bin\";\"MD5 de firmware.bin\";\"Projet de firmware.bin\";\"Version de firmware.bin\";"
    "\"Résultat\";\"Message\"\r\n";

// Builds the instant from the day count since 1970 and not through mktime, so the time zone of the
// machine running the tests has no effect. For example 1970-01-02 00:00:00 gives 1 * 86400 =
// 86400. The cast comes before the multiplication so that the product is computed in time_t.
std::time_t utc_of(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    const std::chrono::sys_days date = std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
    return static_cast<std::time_t>(date.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
}

// Converts to the offsets std::tm uses: years from 1900 and months from 0, so December 2026
// becomes tm_year 126 and tm_mon 11. The fields not set here stay zero, tm_isdst included, even
// for the July case; the expected offset can therefore come only from comparing the calendar
// fields with the UTC instant.
std::tm calendar(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    return local;
}

// The parity of number picks the kind of entry: even gives a success with flash details and no
// message, odd gives a failure with blank flash fields and a two-line message. Port and number
// together make an entry unique, which the concurrency test relies on when it collects lines in a
// set. Adding 10 keeps the last MAC group at two digits for numbers 0 to 89.
JournalEntry entry_of(const std::string& port, int number) {
    return JournalEntry{.time = {.local = "2026-12-16T10:11:12", .utc_offset = "UTC+01:00"},
                        .port = port,
                        .mac = "24:0a:c4:00:00:" + std::to_string(10 + number),
                        .model = "ESP32-D0WD-V3",
                        .revision = "v3.1",
                        .flash_size = number % 2 == 0 ? "4 Mio" : "",
                        .flash_maker = number % 2 == 0 ? "GigaDevice" : "",
                        .plan = "Seulement le firmware",
                        .files = {JournalFile{}, JournalFile{},
                                  JournalFile{.md5 = "41c1b73aceddb4a9b026c4da4d396082", .project = "blink", .version = "1.0.3"}},
                        .result = number % 2 == 0 ? JournalResult::succeeded : JournalResult::failed,
                        .message = number % 2 == 0 ? "" : "La carte ne répond pas sur « " + port + " ».\nLa mémoire de la carte n'a pas été modifiée."};
}

BoardState board_on(const std::string& port) {
    BoardState board;
    board.port = port;
    return board;
}

}  // namespace

// An empty text stays an empty field without quotes, and any other text tried here is quoted, even
// one with no special character such as 1.10. Inner quotes are doubled, so a lone quote becomes
// four. Line breaks pass through csv_field unchanged; flattening them is left to journal_line.
TEST(JournalLines, TextFieldsAreQuoted) {
    struct Case {
        std::string text;
        std::string field;
    };
    for (const Case& c : {Case{"", ""}, Case{"/dev/ttyUSB0", "\"/dev/ttyUSB0\""}, Case{"« COM3 » : é", "\"« COM3 » : é\""},
                          Case{"1.10", "\"1.10\""}, Case{"a, b\tc", "\"a, b\tc\""},
                          Case{"a;b", "\"a;b\""}, Case{"dit \"oui\"", "\"dit \"\"oui\"\"\""}, Case{"a\nb", "\"a\nb\""},
                          Case{"a\r\nb", "\"a\r\nb\""}, Case{"\"", "\"\"\"\""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csv_field(c.text), c.field);
    }
}

TEST(JournalLines, AnEntryIsOneLineWithItsMessageOnIt) {
    EXPECT_EQ(journal_header(), HEADER);
    JournalEntry entry = entry_of("/dev/ttyUSB0", 1);
    // Holds the three forms of line break, CRLF, LF and CR. Each becomes one space, so CRLF must
    // be taken as a pair or it would leave two. The semicolon stays, protected by the quotes
    // around the field.
    entry.message = "Première ligne ; avec \"guillemets\"\r\nDeuxième\nTroisième\rfin";
    // The date is the one filled field written without quotes. Blank flash size and maker leave
    // three semicolons in a row after the revision, so the later columns keep their place.
    EXPECT_EQ(journal_line(entry), "2026-12-16T10:11:12;\"UTC+01:00\";\"/dev/ttyUSB0\";\"24:0a:c4:00:00:11\";\"ESP32-D0WD-V3\";\"v3.1\";;;"
                                   "\"Seulement le firmware\";;;\"41c1b73aceddb4a9b026c4da4d396082\";\"blink\";\"1.0.3\";\"échec\";"
                                   "\"Première ligne ; avec \"\"guillemets\"\" Deuxième Troisième fin\"\r\n");
    // An empty message still has its separator: the record ends with a semicolon directly before
    // CRLF, which keeps the column count at sixteen.
    EXPECT_EQ(journal_line(entry_of("COM3", 2)), "2026-12-16T10:11:12;\"UTC+01:00\";\"COM3\";\"24:0a:c4:00:00:12\";\"ESP32-D0WD-V3\";\"v3.1\";"
                                                 "\"4 Mio\";\"GigaDevice\";\"Seulement le firmware\";;;\"41c1b73aceddb4a9b026c4da4d396082\";"
                                                 "\"blink\";\"1.0.3\";\"réussi\";\r\n");
    EXPECT_EQ(plan_name("1"), "Seulement le firmware");
    EXPECT_EQ(plan_name("2"), "Bootloader + Partitions + Firmware");
}

// Eight threads share two Journal objects on one path, four threads to each, so both the sharing
// of one object and the sharing of the file between two objects are exercised. The file is then
// cut back into records and compared with the lines computed beforehand from the same entries.
TEST(JournalFile, ConcurrentFinishesEachAppendOneWholeLineUnderOneHeader) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "flash-station-journal.csv").string();
    constexpr int BOARDS = 8;
    constexpr int LINES_EACH = 50;
    std::set<std::string> expected;
    {
        // Two journals on the same file, as two stations in one folder: the
        // second finds the header there and adds none.
        Journal first(path);
        Journal second(path);
        // Declared after the two journals so that it is destroyed first: the jthread destructors
        // join the threads while the journals they append to still exist. Leaving the block
        // therefore also means that the appends are finished before the file is read.
        std::vector<std::jthread> boards;
        for (int board = 0; board < BOARDS; ++board) {
            const std::string port = "/dev/ttyUSB" + std::to_string(board);
            // Only the main thread touches this set, so it needs no lock. The 8 * 50 entries are
            // distinct and give 400 lines.
            for (int number = 0; number < LINES_EACH; ++number) expected.insert(journal_line(entry_of(port, number)));
            // port and board are copied because they change or end with the loop iteration while
            // the thread may still be running. The journals are captured by reference and outlive
            // the threads.
            boards.emplace_back([&, port, board] {
                Journal& journal = board % 2 == 0 ? first : second;
                for (int number = 0; number < LINES_EACH; ++number) EXPECT_TRUE(journal.append(entry_of(port, number)));
            });
        }
    }
    const std::string text = testsupport::read_file(path);
    // An ASSERT, because the cutting below starts at a fixed offset that means nothing if the
    // prefix is not there.
    ASSERT_TRUE(text.starts_with(BOM + HEADER));
    // A multiset keeps repeats, so a line written twice shows in the count of 400. The set
    // comparison alone would hide it.
    std::multiset<std::string> lines;
    std::size_t start = BOM.size() + HEADER.size();
    // Cutting at CRLF works because journal_line removes line breaks from the message, leaving
    // CRLF only at the end of a record. The piece kept includes its CRLF, to match what
    // journal_line returns. After the last record start equals the text size; any unfinished tail
    // would leave it short.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.insert(text.substr(start, end + 2 - start));
    }
    EXPECT_EQ(start, text.size()) << "the file ends with a whole line";
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(BOARDS * LINES_EACH));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << "every line whole, none mixed with another";

    // A journal opened on a file that already has records must append after them. rfind looks for
    // the last header, so finding it at offset 3, right after the mark, proves there is no second
    // one.
    Journal again(path);
    EXPECT_TRUE(again.append(entry_of("COM9", 0)));
    const std::string after = testsupport::read_file(path);
    EXPECT_EQ(after.rfind(HEADER), BOM.size()) << "the header once";
    EXPECT_TRUE(after.ends_with(journal_line(entry_of("COM9", 0))));
}

TEST(JournalFile, AnEmptiedFileGetsItsHeaderAgainAndAFolderIsRefused) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "flash-station-journal.csv";
    // The file exists but holds zero bytes, so the header must depend on the content and not on
    // whether the file had to be created.
    testsupport::write_file(path, "");
    { Journal journal(path.string()); }
    // Nothing was appended: constructing the journal is enough to write the mark and header. Its
    // scope has closed before the file is read.
    EXPECT_EQ(testsupport::read_file(path), BOM + HEADER);
    std::filesystem::create_directory(dir.path() / "folder.csv");
    // A path that cannot be opened as a file is reported by the constructor, before any append.
    // EXPECT_THROW also accepts types derived from std::runtime_error.
    EXPECT_THROW(Journal((dir.path() / "folder.csv").string()), std::runtime_error);
}

TEST(JournalDates, ASpreadsheetDateAndItsOffsetFromUtcInAColumnOfItsOwn) {
    struct Case {
        std::tm local;
        std::time_t utc;
        std::string date;
        std::string offset;
    };
    // The offset is local time minus UTC, and must include the date: 23:30 on 31 December against
    // 03:00 on 1 January is -3 h 30, whereas the hours alone would give +20 h 30. The minus sign
    // covers hours and minutes together. The 05:44:59 case crosses the year the other way, and
    // 05:45 shows that offsets are not limited to whole or half hours.
    const std::vector<Case> cases = {
        {calendar(2026, 12, 16, 10, 11, 12), utc_of(2026, 12, 16, 9, 11, 12), "2026-12-16T10:11:12", "UTC+01:00"},
        {calendar(2026, 7, 1, 8, 0, 5), utc_of(2026, 7, 1, 6, 0, 5), "2026-07-01T08:00:05", "UTC+02:00"},
        {calendar(2026, 12, 16, 9, 11, 12), utc_of(2026, 12, 16, 9, 11, 12), "2026-12-16T09:11:12", "UTC+00:00"},
        {calendar(2026, 12, 31, 23, 30, 0), utc_of(2027, 1, 1, 3, 0, 0), "2026-12-31T23:30:00", "UTC-03:30"},
        {calendar(2027, 1, 1, 5, 44, 59), utc_of(2026, 12, 31, 23, 59, 59), "2027-01-01T05:44:59", "UTC+05:45"},
        {calendar(2028, 2, 29, 0, 0, 0), utc_of(2028, 2, 29, 10, 0, 0), "2028-02-29T00:00:00", "UTC-10:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        const JournalTime time = journal_time(c.local, c.utc);
        EXPECT_EQ(time.local, c.date);
        EXPECT_EQ(time.utc_offset, c.offset);
    }
}

// One BoardState is changed step by step, so each expectation depends on the fields left by the
// earlier ones. The two numbers given to live_line are the width of the port column and the width
// of the whole line.
TEST(BoardLines, EachBoardShowsItsPortMacAndWhatItDoes) {
    BoardState board = board_on("/dev/ttyUSB0");
    // With no MAC yet, its 17 columns are left blank, so the text after it does not shift when the
    // address arrives.
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0                     préparation...");
    board.step = "Connexion à la carte sur « /dev/ttyUSB0 »...";
    // The board's own port is not named again on its line.
    EXPECT_EQ(live_line(board, 14, 79), "/dev/ttyUSB0                       Connexion à la carte...");
    board.mac = "24:0a:c4:00:00:01";
    board.image = "firmware.bin";
    board.percent = 47;
    // The bar has 20 cells and rounds down: 47 * 20 / 100 is 9.4, which gives 9 marks and 11 dots.
    // While a percentage is set, the image and bar take the place of the step text.
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  firmware.bin  [#########...........] 47 %");
    board.percent.reset();
    board.outcome = BoardOutcome::succeeded;
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  terminé");
    board.outcome = BoardOutcome::failed;
    board.message = "La liaison avec la carte est perdue : le port série « /dev/ttyUSB0 » a disparu.\nLa mémoire...";
    const std::string failed = live_line(board, 12, 79);
    // The line is cut to exactly 79 characters, the ellipsis included: 33 for port and MAC, 45 for
    // the start of the reason, and 1 for the ellipsis. Accented letters count as one column, so
    // the width is not a byte count.
    EXPECT_EQ(failed, "/dev/ttyUSB0  24:0a:c4:00:00:01  échec : La liaison avec la carte est perdue :…");
    // The cut applies to the line as a whole, so a narrow width can fall inside the MAC: 19
    // characters and the ellipsis make 20.
    EXPECT_EQ(live_line(board, 12, 20), "/dev/ttyUSB0  24:0a…");
    // The start of the reason, not the port again.
    board.message = "La carte ne répond pas sur « /dev/ttyUSB0 ». Maintenez le bouton BOOT de la carte.\nLa mémoire...";
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  échec : La carte ne répond pas. Maintenez le …");
    board.message = "Le port série « /dev/ttyUSB0 » n'existe pas : la carte est-elle bien branchée ?";
    // Here the quoted port follows the noun directly, without the preceding word removed in the
    // case above, and the sentence must still read correctly once it is gone.
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  échec : Le port série n'existe pas : la carte…");
    board.outcome = BoardOutcome::absent;
    // The message from the failure is still set, but an absent board shows a fixed text and
    // ignores it.
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  rien de branché");
    EXPECT_EQ(outcome_line(board), "« /dev/ttyUSB0 » (24:0a:c4:00:00:01) : rien n'est branché sur ce port.");
    // The chip's model where the line has room for it.
    board.facts.model = "ESP32-D0WD-V3";
    board.outcome = BoardOutcome::succeeded;
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  ESP32-D0WD-V3  terminé");
    // A board that needs the user's hand to run its program says so.
    board.restart = esprom::RestartOutcome::not_restarted;
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  ESP32-D0WD-V3  terminé, appuyez sur EN/RESET");
    board.restart = esprom::RestartOutcome::in_loader;
    EXPECT_EQ(live_line(board, 12, 100),
              "/dev/ttyUSB0  24:0a:c4:00:00:01  ESP32-D0WD-V3  terminé, relâchez BOOT puis appuyez sur EN/RESET");
    board.restart = esprom::RestartOutcome::restarted;
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  ESP32-D0WD-V3  terminé");
    board.outcome = BoardOutcome::running;
    board.percent = 47;
    // With the model this line would take 89 columns, so at 79 the model is dropped and the
    // progress stays whole. At 100 it fits and is shown.
    EXPECT_EQ(live_line(board, 12, 79), "/dev/ttyUSB0  24:0a:c4:00:00:01  firmware.bin  [#########...........] 47 %");
    EXPECT_EQ(live_line(board, 12, 100),
              "/dev/ttyUSB0  24:0a:c4:00:00:01  ESP32-D0WD-V3  firmware.bin  [#########...........] 47 %");
}

// outcome_line gives the full text with no width limit, unlike live_line, and names the port since
// it has to be understood on its own.
TEST(BoardLines, OutcomesCountsAndMilestones) {
    BoardState board = board_on("COM3");
    board.outcome = BoardOutcome::succeeded;
    EXPECT_EQ(outcome_line(board), "✅ « COM3 » : téléversement terminé.");
    board.mac = "24:0a:c4:00:00:01";
    EXPECT_EQ(outcome_line(board), "✅ « COM3 » (24:0a:c4:00:00:01) : téléversement terminé.");
    // Each restart as the console says it.
    board.restart = esprom::RestartOutcome::restarted;
    EXPECT_EQ(outcome_line(board), "✅ « COM3 » (24:0a:c4:00:00:01) : téléversement terminé.");
    board.restart = esprom::RestartOutcome::not_restarted;
    EXPECT_EQ(outcome_line(board),
              "✅ « COM3 » (24:0a:c4:00:00:01) : téléversement terminé. Appuyez sur le bouton EN/RESET de la carte (ou "
              "débranchez-la puis rebranchez-la) pour lancer le nouveau programme.");
    board.restart = esprom::RestartOutcome::in_loader;
    EXPECT_EQ(outcome_line(board),
              "✅ « COM3 » (24:0a:c4:00:00:01) : téléversement terminé. La carte a redémarré dans son mode téléchargement, "
              "pas dans son programme : le bouton BOOT est encore appuyé, ou un cavalier relie GPIO0 à la masse. Relâchez "
              "BOOT ou retirez le cavalier, puis appuyez sur le bouton EN/RESET de la carte pour lancer le nouveau programme.");
    board.restart.reset();
    board.outcome = BoardOutcome::failed;
    // The break inside the message becomes a single space, so the outcome remains one line even
    // when the reason comes in several.
    board.message = "La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine.\r\n"
                    "La mémoire de la carte n'a pas été modifiée.";
    EXPECT_EQ(outcome_line(board),
              "❌ « COM3 » (24:0a:c4:00:00:01) : La puce de cette carte est un ESP32-S3 : ce programme ne flashe que "
              "l'ESP32 d'origine. La mémoire de la carte n'a pas été modifiée.");
    // A failure without a reason falls back to a general sentence and does not end at the colon.
    board.message = "";
    EXPECT_EQ(outcome_line(board), "❌ « COM3 » (24:0a:c4:00:00:01) : échec du téléversement.");
    board.facts.model = "ESP32-D0WD-V3";
    EXPECT_EQ(outcome_line(board), "❌ « COM3 » (ESP32-D0WD-V3, 24:0a:c4:00:00:01) : échec du téléversement.");

    EXPECT_EQ(count_line(3, 4), "Cartes réussies : 3 sur 4.");
    // Thousands are grouped in the total, which the smaller counts above cannot show.
    EXPECT_EQ(count_line(999, 1000), "Cartes réussies : 999 sur 1 000.");

    // Without a model the line falls back to the plain family name ESP32.
    EXPECT_EQ(milestone_line("COM3", {.kind = Milestone::Kind::identified, .mac = "24:0a:c4:00:00:01", .image = {}, .bytes = 0}),
              "« COM3 » : ESP32 (adresse MAC 24:0a:c4:00:00:01)");
    EXPECT_EQ(milestone_line("COM3", {.kind = Milestone::Kind::identified, .mac = "24:0a:c4:00:00:01", .model = "ESP32-PICO-D4",
                                      .image = {}, .bytes = 0}),
              "« COM3 » : ESP32-PICO-D4 (adresse MAC 24:0a:c4:00:00:01)");
    // Sizes are rounded up to whole Kio: 205280 / 1024 is about 200.5 and is shown as 201.
    EXPECT_EQ(milestone_line("COM3", {.kind = Milestone::Kind::writing, .mac = {}, .image = "firmware.bin", .bytes = 205280}),
              "« COM3 » : écriture de firmware.bin (201 Kio)...");
    EXPECT_EQ(milestone_line("COM3", {.kind = Milestone::Kind::halfway, .mac = {}, .image = "firmware.bin", .bytes = 0}),
              "« COM3 » : firmware.bin à 50 %");
}

// The summary keeps the first line of the message and, if there is one, the line on the state of
// the memory; the lines between, such as the amount written, are dropped. Advice to run the
// program again gives way to a promise of the next batch. In the second case that advice is in the
// memory line, so the replacement happens there and the first line stays as it is. An empty
// message gives an empty summary.
TEST(BoardLines, AFailedBoardsSummaryEndsWithItsMemoryAndSpeaksOfTheNextBatch) {
    struct Case {
        std::string message;
        std::string summary;
    };
    const std::string next_batch = " : elle sera reprise au lot suivant.";
    const std::vector<Case> cases = {
        {"La carte ne répond pas sur « COM3 ». Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, "
         "relâchez BOOT, puis relancez le programme.\nLa mémoire de la carte n'a pas été modifiée.",
         "La carte ne répond pas sur « COM3 ». Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, "
         "relâchez BOOT" + next_batch + " La mémoire de la carte n'a pas été modifiée."},
        {"La liaison avec la carte est perdue : le port série « COM3 » a disparu (câble débranché ?).\r\n"
         "Écrit : 120 Kio sur 201 Kio.\r\nLa mémoire de la carte a été réécrite en partie : relancez le téléversement "
         "avant d'utiliser la carte.",
         "La liaison avec la carte est perdue : le port série « COM3 » a disparu (câble débranché ?). La mémoire de la "
         "carte a été réécrite en partie : rebranchez-la, elle sera reprise au lot suivant."},
        {"Le périphérique du port série « COM3 » ne fonctionne pas : débranchez la carte, rebranchez-la, puis relancez "
         "le programme.",
         "Le périphérique du port série « COM3 » ne fonctionne pas : débranchez la carte, rebranchez-la" + next_batch},
        {"Une raison sans état de la mémoire.\nUne autre ligne.", "Une raison sans état de la mémoire."},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure_summary(c.message), c.summary);
    }
}

// Plays the calls a session makes for two images through the BoardProgress of index 1, then reads
// the result from the table. Board 0 gets no calls and must stay blank, which shows that reports
// go to the index given at construction.
TEST(BoardProgressRecord, ASessionsReportsLandOnItsOwnBoard) {
    const std::vector<std::string> ports = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    BoardTable table(ports);
    BoardProgress second(table, 1);
    second.begin_wait("Connexion à la carte sur « /dev/ttyUSB1 »...");
    second.still_waiting();
    second.end_wait();
    // The model is described before identified() is called, so the identified milestone can carry
    // it. The flash facts arrive in a second described(), which updates the board without adding a
    // milestone.
    second.described({.model = "ESP32-D0WD-V3", .revision = "v3.1", .flash_size = {}, .flash_maker = {}});
    second.identified("24:0a:c4:00:00:02");
    second.step("Puce détectée : ESP32-D0WD-V3, révision v3.1 (2 cœurs, 240 MHz, Wi-Fi et Bluetooth), adresse MAC 24:0a:c4:00:00:02");
    second.described({.model = "ESP32-D0WD-V3", .revision = "v3.1", .flash_size = "4 Mio", .flash_maker = "GigaDevice"});
    second.image("bootloader.bin");
    // The leading spaces are indentation and are removed before the step is stored, as the check
    // on board.step shows.
    second.step("  Effacement et écriture de 24 Kio...");
    second.start_bar(24 * 1024);  // short: no halfway line
    second.advance_bar(20 * 1024);
    second.finish_bar();
    second.image("firmware.bin");
    second.step("  Effacement et écriture de 201 Kio...");
    second.start_bar(205280);
    // Exactly half of 205280. The next report is also past half, yet only one halfway milestone is
    // recorded. The amounts are running totals and not increments: 150000 * 100 / 205280 is 73
    // after rounding down, while the two added together would exceed the total.
    second.advance_bar(102640);
    second.advance_bar(150000);

    std::vector<BoardState> boards = table.take(std::chrono::milliseconds(0));
    EXPECT_EQ(boards[0].mac, "");
    EXPECT_TRUE(boards[0].milestones.empty());
    const BoardState& board = boards[1];
    EXPECT_EQ(board.mac, "24:0a:c4:00:00:02");
    EXPECT_EQ(board.image, "firmware.bin");
    EXPECT_EQ(board.step, "Effacement et écriture de 201 Kio...");
    EXPECT_EQ(board.percent, 73);
    // An ASSERT, because the checks below index the list. The four are the identification, the
    // writing of each image, and the halfway point of the second.
    ASSERT_EQ(board.milestones.size(), 4u);
    EXPECT_EQ(board.milestones[0].kind, Milestone::Kind::identified);
    EXPECT_EQ(board.milestones[0].mac, "24:0a:c4:00:00:02");
    EXPECT_EQ(board.milestones[0].model, "ESP32-D0WD-V3");
    EXPECT_EQ(board.facts.flash_size, "4 Mio");
    EXPECT_EQ(board.facts.flash_maker, "GigaDevice");
    // Reads the facts straight from the table after take(), which shows that taking the boards
    // does not clear them.
    EXPECT_EQ(table.facts(1).revision, "v3.1");
    EXPECT_EQ(board.milestones[1].kind, Milestone::Kind::writing);
    EXPECT_EQ(board.milestones[1].image, "bootloader.bin");
    EXPECT_EQ(board.milestones[2].kind, Milestone::Kind::writing);
    EXPECT_EQ(board.milestones[2].bytes, 205280u);
    EXPECT_EQ(board.milestones[3].kind, Milestone::Kind::halfway);
    EXPECT_EQ(board.milestones[3].image, "firmware.bin");

    // Milestones are handed over once; a step line ends the bar.
    second.step("  Vérification : contenu identique au fichier.");
    // This assignment replaces the elements that the reference board pointed into, so the checks
    // from here on must go through boards[1].
    boards = table.take(std::chrono::milliseconds(0));
    EXPECT_TRUE(boards[1].milestones.empty());
    EXPECT_FALSE(boards[1].percent.has_value());
    EXPECT_EQ(boards[1].step, "Vérification : contenu identique au fichier.");
    EXPECT_FALSE(all_finished(boards));

    // A failed board counts as finished just as a successful one does; all_finished() asks whether
    // work remains, not whether it went well.
    table.finish(0, BoardOutcome::failed, "La carte ne répond pas.", true);
    table.finish(1, BoardOutcome::succeeded, "", true);
    // The long limit makes the check meaningful: if take() waited for its full time here, the test
    // would hang for an hour instead of passing slowly.
    boards = table.take(std::chrono::hours(1));  // all finished: no wait
    EXPECT_TRUE(all_finished(boards));
}
