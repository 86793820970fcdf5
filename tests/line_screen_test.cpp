// The continuous line's screen and end as plain functions of its figures:
// boards counted once by their last outcome, the keys, the block folded to
// the terminal's rows, a failed board's short form that keeps its next step
// whole at 80 columns, and the summary at the end.
#include "board_display.hpp"
#include "board_tally.hpp"
#include "line_advice.hpp"
#include "line_frame.hpp"
#include "line_summary.hpp"
#include "line_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = BoardTally::Clock;

// The clock's zero point. The tests give every time as an offset from it, so no result depends on
// when they run.
const Clock::time_point START{};

// Counts UTF-8 code points, where size() would count bytes: "é" is two bytes and "❌" three, and
// each counts as one here. The width limits below are checked with this count.
std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    // The top two bits of a UTF-8 continuation byte are 10, so the mask leaves 0x80 and the byte
    // is skipped. "é" is C3 A9: C3 gives 0xC0 and counts, A9 gives 0x80 and does not.
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// One plugging to replay into the tally. An empty mac stands for a board whose address was not
// read, which the port alone must then identify.
struct Plugging {
    const char* port;
    const char* mac;
    PluggingEnd end;
};

// Each case replays its pluggings into a fresh tally. A board is known by its MAC address whatever
// the port, and by its port when it has no address. A failure after a success moves the board to
// the failed ones, while a check after a write leaves it flashed: only a board never written
// counts as up to date.
TEST(BoardTally, EachBoardCountsOnceByItsLastOutcome) {
    struct Case {
        const char* name;
        std::vector<Plugging> pluggings;
        std::size_t flashed;
        std::size_t up_to_date;
        std::size_t failed;
    };
    const char* A = "24:0a:c4:00:01:00";
    const char* B = "24:0a:c4:00:02:00";
    // The last case, traced: A is written then checked, so flashed; B is flashed; the board ending
    // in 03:00 fails; the one ending in 04:00 fails, then is written, so flashed; the port without
    // an address fails. That makes 3 flashed, 0 up to date, 2 failed.
    const std::vector<Case> cases = {
        {"pulled out mid-write, then flashed",
         {{"/dev/ttyUSB0", A, PluggingEnd::failed}, {"/dev/ttyUSB1", A, PluggingEnd::written}}, 1, 0, 0},
        {"plugged back after its success and checked",
         {{"/dev/ttyUSB0", A, PluggingEnd::written}, {"/dev/ttyUSB0", A, PluggingEnd::checked}}, 1, 0, 0},
        {"already holding the files, never written", {{"/dev/ttyUSB0", A, PluggingEnd::checked}}, 0, 1, 0},
        {"flashed, then failing when plugged back",
         {{"/dev/ttyUSB0", A, PluggingEnd::written}, {"/dev/ttyUSB0", A, PluggingEnd::failed}}, 0, 0, 1},
        {"a silent port plugged twice is one board",
         {{"/dev/ttyUSB3", "", PluggingEnd::failed}, {"/dev/ttyUSB3", "", PluggingEnd::failed}}, 0, 0, 1},
        {"two boards one after the other on one port",
         {{"/dev/ttyUSB0", A, PluggingEnd::written}, {"/dev/ttyUSB0", B, PluggingEnd::failed}}, 1, 0, 1},
        {"five boards in seven pluggings: two side by side, one pulled out and flashed, a silent port, the first "
         "plugged back",
         {{"/dev/ttyUSB0", A, PluggingEnd::written},
          {"/dev/ttyUSB1", B, PluggingEnd::written},
          {"/dev/ttyUSB2", "24:0a:c4:00:03:00", PluggingEnd::failed},
          {"/dev/ttyUSB3", "24:0a:c4:00:04:00", PluggingEnd::failed},
          {"/dev/ttyUSB4", "", PluggingEnd::failed},
          {"/dev/ttyUSB3", "24:0a:c4:00:04:00", PluggingEnd::written},
          {"/dev/ttyUSB0", A, PluggingEnd::checked}},
         3, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardTally tally;
        // Every plugging gets the same time, so the order of the calls alone decides which outcome
        // is the last. The reason goes with successes too, and must not put them among the boards
        // to set aside.
        for (const Plugging& plugging : c.pluggings) tally.record(plugging.port, plugging.mac, plugging.end, START, "❌ raison");
        const BoardTotals totals = tally.totals();
        EXPECT_EQ(totals.flashed, c.flashed);
        EXPECT_EQ(totals.up_to_date, c.up_to_date);
        EXPECT_EQ(totals.failed, c.failed);
        EXPECT_EQ(tally.to_set_aside().size(), c.failed);
    }
}

// Two failures of one MAC address on two ports must leave one entry, with the port and reason of
// the later one. The failure without an address stays ahead of it.
TEST(BoardTally, TheBoardsToSetAsideAreTheLastFailuresInTheirOrderAndTheRateStartsAtTheFirstSuccess) {
    BoardTally tally;
    EXPECT_FALSE(tally.first_success());
    tally.record("/dev/ttyUSB4", "", PluggingEnd::failed, START, "❌ muette : rebranchez-la (BOOT si besoin)");
    tally.record("/dev/ttyUSB1", "24:0a:c4:00:02:00", PluggingEnd::failed, START + 5s, "❌ débranchée trop tôt : rebranchez-la");
    tally.record("/dev/ttyUSB0", "24:0a:c4:00:01:00", PluggingEnd::written, START + 10s);
    tally.record("/dev/ttyUSB0", "24:0a:c4:00:03:00", PluggingEnd::written, START + 20s);
    tally.record("/dev/ttyUSB2", "24:0a:c4:00:02:00", PluggingEnd::failed, START + 30s, "❌ puce ESP32-S3 : mettez-la de côté");
    // Must hold before the value is dereferenced below. The time expected is that of the first
    // success: neither the failures before it nor the second success, at 20 s, move it.
    ASSERT_TRUE(tally.first_success());
    EXPECT_EQ(*tally.first_success(), START + 10s);
    const std::vector<BoardToSetAside> aside = tally.to_set_aside();
    // ASSERT rather than EXPECT: the indexing below would read past the end of a shorter list.
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0].port, "/dev/ttyUSB4");
    EXPECT_EQ(aside[0].mac, "");
    EXPECT_EQ(aside[1].port, "/dev/ttyUSB2");
    EXPECT_EQ(aside[1].mac, "24:0a:c4:00:02:00");
    EXPECT_EQ(aside[1].reason, "❌ puce ESP32-S3 : mettez-la de côté");
}

TEST(LineKeys, FAndPAskForTheEndAndThePauseAndTheLineUnderTheCountsSaysSo) {
    EXPECT_EQ(line_key('f'), LineKey::finish);
    EXPECT_EQ(line_key('F'), LineKey::finish);
    EXPECT_EQ(line_key('p'), LineKey::pause);
    EXPECT_EQ(line_key('P'), LineKey::pause);
    // Printed as a number on failure, since several of these are control characters that would not
    // show in the message.
    for (const char other : {'0', '\n', '\r', ' ', 'q', '\x1b'}) EXPECT_EQ(line_key(other), LineKey::none) << int(other);
    EXPECT_EQ(keys_line(Intake::taking, 0), "F : finir après les cartes en cours   P : pause   Ctrl+C : arrêt immédiat");
    EXPECT_EQ(keys_line(Intake::paused, 2), "En pause (2 en attente)   P : reprendre   F : finir   Ctrl+C : arrêter");
    EXPECT_EQ(keys_line(Intake::finishing, 0),
              "Fin demandée : fin après les cartes en cours   Ctrl+C : arrêter");
    for (const Intake intake : {Intake::taking, Intake::paused, Intake::finishing}) {
        // 79 is one column less than an 80-column terminal. A count of 99 checks that two digits
        // still fit in the states that show it.
        EXPECT_LE(characters(keys_line(intake, 99)), 79u);
    }
}

// The rate is boards × 3600 / seconds: 30 boards in 900 s give 120. A duration of zero gives the
// same figure as one second, 3 600, and no duration at all, before a first success, gives a dash.
// Thousands are set apart by a space.
TEST(LineCounts, TheCountsAreBoardsAndTheRateIsSaidFromTheFirstSuccess) {
    EXPECT_EQ(board_counts_line({.flashed = 3, .up_to_date = 1, .failed = 2}, 2, "57"),
              "Flashées : 3   À jour : 1   Échouées : 2   En cours : 2   Par heure : 57");
    EXPECT_EQ(boards_per_hour(0, std::nullopt), "-");
    EXPECT_EQ(boards_per_hour(1, 20s), "180") << "one board 20 s after its plugging";
    EXPECT_EQ(boards_per_hour(1, 0s), "3 600") << "never a division by nothing";
    EXPECT_EQ(boards_per_hour(30, 900s), "120");
    EXPECT_EQ(boards_per_hour(1500, 3600s), "1 500");
}

// Finished boards come first, then those under way, numbered from 1 across both. The number in a
// line therefore tells which boards were folded away: with 26 finished, "carte 27" is the first
// still running.
std::vector<FrameBoard> boards_of(std::size_t finished, std::size_t running) {
    std::vector<FrameBoard> boards;
    for (std::size_t at = 0; at < finished + running; ++at) {
        boards.push_back({.line = "carte " + std::to_string(at + 1), .finished = at < finished});
    }
    return boards;
}

// Six lines that must stay on screen whatever the number of boards. The tests of smaller blocks
// take only the first two.
const std::vector<std::string> TOP = {
    "Flashées : 23   À jour : 0   Échouées : 3   En cours : 4   Par heure : 120",
    "F : finir après les cartes en cours   P : pause   Ctrl+C : arrêt immédiat",
    "Derniers échecs :",
    "  10:02 « /dev/ttyUSB4 » : ❌ muette : rebranchez-la (BOOT si besoin)",
    "  10:05 « /dev/ttyUSB7 » : ❌ débranchée trop tôt : rebranchez-la",
    "  10:09 « /dev/ttyUSB9 » : ❌ puce ESP32-S3 : mettez-la de côté",
};

TEST(LineFrame, ThirtyBoardsOnTwentyFourRowsFoldTheOldestFinishedOnesAndKeepTheCountsAndFailures) {
    // 26 boards done, still plugged, and 4 under way, the last plugged.
    const std::vector<std::string> lines = fitted_frame(TOP, boards_of(26, 4), 24);
    ASSERT_EQ(lines.size(), 23u) << "the cursor waits on the last row";
    for (std::size_t at = 0; at < TOP.size(); ++at) EXPECT_EQ(lines[at], TOP[at]);
    EXPECT_EQ(lines[6], "… 14 cartes terminées à débrancher");
    for (std::size_t at = 7; at < 23; ++at) EXPECT_EQ(lines[at], "carte " + std::to_string(at + 8));
}

// With two top lines, 21 rows remain for the boards. Running boards fold from the end of the list,
// finished ones from its start, and each fold costs one row for its count.
TEST(LineFrame, BoardsUnderWayPastTheRowsFoldIntoACountAndBoardsThatFitAreAllShown) {
    const std::vector<std::string> top = {TOP[0], TOP[1]};
    // 30 boards for 21 rows: 20 are shown and the last row counts the other 10.
    const std::vector<std::string> all_running = fitted_frame(top, boards_of(0, 30), 24);
    ASSERT_EQ(all_running.size(), 23u);
    EXPECT_EQ(all_running[2], "carte 1");
    EXPECT_EQ(all_running[21], "carte 20");
    EXPECT_EQ(all_running[22], "… et 10 autres cartes en cours");

    // Both folds at once: the 5 finished boards take one row, which leaves 20 for 25 running ones.
    // 19 of them show, cards 6 to 24, and the last row counts the remaining 6.
    const std::vector<std::string> both = fitted_frame(top, boards_of(5, 25), 24);
    ASSERT_EQ(both.size(), 23u);
    EXPECT_EQ(both[2], "… 5 cartes terminées à débrancher");
    EXPECT_EQ(both[3], "carte 6");
    EXPECT_EQ(both[21], "carte 24");
    EXPECT_EQ(both[22], "… et 6 autres cartes en cours");

    // The exact limit: 10 + 11 = 21 boards fill the 21 rows, so no row is spent on a count, even
    // for finished boards.
    const std::vector<std::string> fitting = fitted_frame(top, boards_of(10, 11), 24);
    ASSERT_EQ(fitting.size(), 23u);
    EXPECT_EQ(fitting[2], "carte 1");
    EXPECT_EQ(fitting[22], "carte 21");
}

// The flasher's messages as they come, and the board's words on its line.
struct Failure {
    const char* name;
    std::string message;
    // Given apart from the message. When true, the short form is the same whatever the message
    // says, while the record still tells a board pulled out before its write from one pulled out
    // during it.
    bool unplugged;
    std::string short_form;
    // The journal's sentence, on a single line: the message's line break becomes a space, and
    // advice to relaunch the program or the upload gives way to plugging the board in again.
    std::string record;
};

// The first two messages differ but call for the same action, so they share a short form and keep
// distinct records. The last one has no short name: its line is the next step followed by the
// message's first sentence, so that a cut at the right edge takes the reason and not the action.
const std::vector<Failure> FAILURES = {
    {"a silent board",
     "La carte ne répond pas sur « /dev/ttyUSB0 ». Maintenez le bouton BOOT de la carte, appuyez brièvement sur EN/RESET, "
     "relâchez BOOT, puis relancez le programme.\nLa mémoire de la carte n'a pas été modifiée.",
     false,
     "❌ muette : rebranchez-la (BOOT si besoin)",
     "La carte ne répond pas sur « /dev/ttyUSB0 ». Débranchez-la puis rebranchez-la ; si elle ne répond toujours pas "
     "(carte qui ne passe pas seule en mode téléchargement), maintenez son bouton BOOT en la rebranchant. La mémoire de la "
     "carte n'a pas été modifiée."},
    {"a board that started its program",
     "La carte a démarré son programme au lieu de passer en mode téléchargement. Maintenez le bouton BOOT de la carte, "
     "appuyez brièvement sur EN/RESET, relâchez BOOT, puis relancez le programme.",
     false,
     "❌ muette : rebranchez-la (BOOT si besoin)",
     "La carte a démarré son programme au lieu de passer en mode téléchargement. Débranchez-la puis rebranchez-la ; si "
     "elle ne répond toujours pas (carte qui ne passe pas seule en mode téléchargement), maintenez son bouton BOOT en la "
     "rebranchant."},
    {"another chip",
     "La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine.\nLa mémoire de la carte n'a "
     "pas été modifiée.",
     false,
     "❌ puce ESP32-S3 : mettez-la de côté",
     "La puce de cette carte est un ESP32-S3 : ce programme ne flashe que l'ESP32 d'origine. La mémoire de la carte n'a "
     "pas été modifiée."},
    {"pulled out while written",
     "Écriture : la liaison est perdue.\nLa mémoire de la carte a été réécrite en partie : relancez le téléversement avant "
     "d'utiliser la carte.",
     true,
     "❌ débranchée trop tôt : rebranchez-la",
     "débranchée pendant l'écriture. La mémoire de la carte a été réécrite en partie : rebranchez-la, elle sera flashée de "
     "nouveau."},
    {"pulled out before its write",
     "La liaison est perdue.\nLa mémoire de la carte n'a pas été modifiée.",
     true,
     "❌ débranchée trop tôt : rebranchez-la",
     "débranchée avant l'écriture. La mémoire de la carte n'a pas été modifiée."},
    {"a failure the line cannot name: its next step first",
     "Écriture : la carte ne répond plus.\nLa mémoire de la carte a été réécrite en partie : relancez le téléversement "
     "avant d'utiliser la carte.",
     false,
     "❌ rebranchez-la : Écriture : la carte ne répond plus.",
     "Écriture : la carte ne répond plus. La mémoire de la carte a été réécrite en partie : rebranchez-la, elle sera "
     "flashée de nouveau."},
};

TEST(LineAdvice, AFailedBoardsLineShowsItsWholeNextStepAt80ColumnsAndTheJournalTheWholeSentence) {
    for (const Failure& failure : FAILURES) {
        SCOPED_TRACE(failure.name);
        const std::string words = failure_short_form(failure.message, failure.unplugged);
        EXPECT_EQ(words, failure.short_form);
        EXPECT_EQ(failure_record(failure.message, failure.unplugged), failure.record);
        // The board's line as the screen draws it at 80 columns, with and without a MAC address,
        // beside a board whose port has a long name.
        for (const char* mac : {"", "24:0a:c4:00:01:00"}) {
            BoardState board{.port = "/dev/ttyUSB0", .mac = mac, .step = words};
            // The second board is never drawn. Its long port name is there to widen the port
            // column, which must still leave room for the first board's words.
            const std::vector<BoardState> boards = {
                board, {.port = "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0"}};
            const std::string line = live_line(board, port_column(boards, 79), 79);
            EXPECT_LE(characters(line), 79u) << line;
            // The next step whole; only a reason the line cannot name, after it, may be cut.
            const std::string shown = words.starts_with("❌ rebranchez-la : ") ? "❌ rebranchez-la : " : words;
            EXPECT_NE(line.find(shown), std::string::npos) << line;
        }
    }
}

TEST(LineText, ASucceededBoardsWordsShowWholeAt80Columns) {
    EXPECT_EQ(succeeded_text(), "vérifiée, terminée : débranchez-la");
    EXPECT_EQ(already_flashed_text("14:02"), "déjà flashée à 14:02 : débranchez-la");
    EXPECT_EQ(up_to_date_text(), "déjà à jour : débranchez-la");
    for (const std::string& words : {succeeded_text(), already_flashed_text("14:02"), up_to_date_text()}) {
        const BoardState board{.port = "/dev/ttyUSB0", .mac = "24:0a:c4:00:01:00", .step = "✅ " + words};
        const std::vector<BoardState> boards = {board};
        const std::string line = live_line(board, port_column(boards, 79), 79);
        // Stricter than finding the words somewhere: nothing may be cut from them or follow them
        // on the line.
        EXPECT_TRUE(line.ends_with("✅ " + words)) << line;
    }
}

// Durations drop their smallest unit as they grow: 192 s is 3 min 12 s, but from an hour on the
// seconds go and the minutes take two digits, so 3720 s is 1 h 02 min.
TEST(LineSummary, TheEndSaysTheDurationTheBoardsTheirRateThoseToSetAsideAndTheJournal) {
    EXPECT_EQ(duration_text(45s), "45 s");
    EXPECT_EQ(duration_text(192s), "3 min 12 s");
    EXPECT_EQ(duration_text(3720s), "1 h 02 min");
    // Boards already up to date count as successes: 5 + 1 = 6 out of 5 + 1 + 2 = 8. The rate takes
    // those 6 over the 3600 s since the first success, not over the whole duration.
    const LineSummary summary{
        .duration = 3720s,
        .totals = {.flashed = 5, .up_to_date = 1, .failed = 2},
        .since_first_success = 3600s,
        .set_aside = {{"/dev/ttyUSB4", "", "❌ muette : rebranchez-la (BOOT si besoin)"},
                      {"/dev/ttyUSB2", "24:0a:c4:00:03:00", "❌ puce ESP32-S3 : mettez-la de côté"}},
        .journal_path = "/home/atelier/flash-station-journal.csv",
    };
    // The reasons lose their leading "❌" here, and the address in brackets is left out for the
    // board that has none.
    EXPECT_EQ(summary_lines(summary), (std::vector<std::string>{
                                          "Durée : 1 h 02 min",
                                          "Cartes : 8 (flashées : 5, déjà à jour : 1, échouées : 2)",
                                          "Cartes par heure : 6 (depuis la première carte réussie)",
                                          "Cartes à mettre de côté ou à rebrancher :",
                                          "  « /dev/ttyUSB4 » : muette : rebranchez-la (BOOT si besoin)",
                                          "  « /dev/ttyUSB2 » (24:0a:c4:00:03:00) : puce ESP32-S3 : mettez-la de côté",
                                          "Cartes réussies en tout : 6 sur 8.",
                                          "Journal : « /home/atelier/flash-station-journal.csv »",
                                      }));
    // A session without a board: the fields not named keep their defaults. The rate is a dash
    // without its "depuis" note, and the list of boards to set aside goes, heading included.
    const LineSummary nothing{.duration = 5s, .journal_path = "j.csv"};
    EXPECT_EQ(summary_lines(nothing), (std::vector<std::string>{
                                          "Durée : 5 s",
                                          "Cartes : 0 (flashées : 0, déjà à jour : 0, échouées : 0)",
                                          "Cartes par heure : -",
                                          "Cartes réussies en tout : 0 sur 0.",
                                          "Journal : « j.csv »",
                                      }));
}

}  // namespace
