// The continuous line on simulated boards plugged in and pulled out through
// the port listing and a source of port signs: each board flashed as it
// appears, in parallel with the others; a board pulled out while it is written
// and plugged back; a board plugged back after its success; a port that is no
// board; twenty boards one after the other. Each case checks the board's
// line, its journal line and what reached its flash.
#include "continuous_line.hpp"
#include "dialogue.hpp"
#include "image_files.hpp"
#include "journal.hpp"
#include "line_text.hpp"
#include "port_changes.hpp"

#include "flasher/files/images.hpp"
#include "flasher/run/request.hpp"
#include "simulator/plugged_boards.hpp"
#include "support/csv.hpp"
#include "support/image_builder.hpp"
#include "support/process.hpp"
#include "support/station_world.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
namespace ib = imagebuilder;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t FIRMWARE_AT = 0x10000;
constexpr std::uint64_t FIRST_MAC = 0x240AC4000001;
constexpr const char* JOURNAL_NAME = "flash-station-journal.csv";

std::string mac_text(std::uint64_t mac) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40 & 0xFF), unsigned(mac >> 32 & 0xFF),
                  unsigned(mac >> 24 & 0xFF), unsigned(mac >> 16 & 0xFF), unsigned(mac >> 8 & 0xFF), unsigned(mac & 0xFF));
    return text;
}

bool holds_at(const Bytes& flash, std::size_t offset, const Bytes& image) {
    return flash.size() >= offset + image.size() && std::equal(image.begin(), image.end(), flash.begin() + offset);
}

simchip::Config board(std::uint64_t mac, Bytes flash = {}) {
    simchip::Config config;
    config.mac = mac;
    config.initial_flash = std::move(flash);
    return config;
}

// The journal's lines after its header, each split into its fields.
std::vector<std::vector<std::string>> journal_entries(const fs::path& path) {
    if (!fs::exists(path)) return {};
    std::vector<std::vector<std::string>> rows = testsupport::csv_rows(testsupport::read_file(path));
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

// The threads of every process of the user `uid`, as the process limit counts them.
rlim_t threads_of_user(uid_t uid) {
    rlim_t threads = 0;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc")) {
        // Each process once, by its number (not /proc/self and the like).
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = testsupport::read_file(process.path() / "status");
        const std::size_t uid_at = status.find("\nUid:\t");
        const std::size_t threads_at = status.find("\nThreads:\t");
        if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
        if (std::stoul(status.substr(uid_at + 6)) != uid) continue;
        threads += std::stoul(status.substr(threads_at + 10));
    }
    return threads;
}

// Fields of an entry (after the date and its offset).
constexpr std::size_t PORT = 2;
constexpr std::size_t MAC = 3;
constexpr std::size_t RESULT = 14;
constexpr std::size_t MESSAGE = 15;

class ContinuousLine : public ::testing::Test {
protected:
    void SetUp() override {
        firmware = ib::application(ib::random_bytes(96 * 1024, 7));
        testsupport::write_file(dir.path() / "firmware.bin", std::string(firmware.begin(), firmware.end()));
        stationworld::set_program_folder(dir.path());
        stationworld::reopen_signs();
        stationworld::on_writing({});
    }

    void TearDown() override {
        stationworld::on_writing({});
        for (const simchip::ListedPort& port : boards().listing()) boards().unplug(port.device);
    }

    static simchip::PluggedBoards& boards() { return stationworld::boards(); }

    // Runs the line on the boards plugged now, while `scenario` plugs and
    // unplugs others on a thread of its own; the line ends after it.
    // `before`: what happens once the port signs are listened to, before the
    // line starts (while the user confirms the ports).
    LineReport run(const std::function<void()>& scenario, const std::function<void()>& before = {}) {
        const BatchPlan plan{.choice = "1",
                             .images = esprom::prepare_images(esprom::parse_request(flash_request("1", "port")).images)};
        std::vector<PortInfo> confirmed;
        for (const simchip::ListedPort& port : boards().listing()) confirmed.push_back({port.device, port.description});
        PortEvents events;
        if (before) before();
        std::thread player([&] {
            scenario();
            stationworld::close_signs();
        });
        LineReport report = run_line(plan, confirmed, journal, events);
        player.join();
        return report;
    }

    // Waits for the journal's `count`-th line (the line writes it as soon as a board's outcome is known).
    void wait_for_entries(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (journal_entries(journal_path()).size() < count) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "journal line " << count << " never came";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    fs::path journal_path() const { return dir.path() / JOURNAL_NAME; }

    Bytes flash_of(const std::string& port) const { return boards().chip(port)->flash(); }

    testsupport::TempDir dir;
    Bytes firmware;
    Journal journal{(dir.path() / JOURNAL_NAME).string()};
};

TEST_F(ContinuousLine, ABoardPluggedDuringAnothersWriteIsFlashedAtOnceBesideIt) {
    const std::string first = boards().plug(board(FIRST_MAC));
    std::string second;
    std::atomic<bool> plugged = false;
    // The first board's session waits, in the middle of its write, for the
    // second one's to end: both ran at once.
    stationworld::on_writing([&](const std::string& port, std::uint64_t done) {
        if (port != first || done == 0 || plugged.exchange(true)) return;
        second = boards().plug(board(FIRST_MAC + 1));
        stationworld::wait_for_sessions_ended(1);
    });
    const LineReport report = run([&] { wait_for_entries(2); });

    ASSERT_EQ(report.board_lines.size(), 2u);
    EXPECT_EQ(report.board_lines[0], "« " + second + " » (" + mac_text(FIRST_MAC + 1) + ") : ✅ vérifiée, terminée : débranchez-la");
    EXPECT_EQ(report.board_lines[1], "« " + first + " » (" + mac_text(FIRST_MAC) + ") : ✅ vérifiée, terminée : débranchez-la");
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][PORT], second);
    EXPECT_EQ(entries[1][PORT], first);
    for (const auto& entry : entries) EXPECT_EQ(entry[RESULT], "réussi");
    EXPECT_TRUE(holds_at(flash_of(first), FIRMWARE_AT, firmware));
    EXPECT_TRUE(holds_at(flash_of(second), FIRMWARE_AT, firmware));
    EXPECT_EQ(report.counts.succeeded, 2u);
    EXPECT_EQ(report.counts.failed, 0u);
}

TEST_F(ContinuousLine, ABoardUnpluggedMidWriteIsJournaledWithItsMemoryAndFlashedAgainWhenPluggedBack) {
    const std::string port = boards().plug(board(FIRST_MAC));
    Bytes left;
    std::atomic<bool> pulled = false;
    stationworld::on_writing([&](const std::string& on, std::uint64_t done) {
        // Past the first 32 KiB: the loader programs what it inflates a whole chunk at a time.
        if (on != port || done < 40 * 1024 || pulled.exchange(true)) return;
        left = boards().unplug(port);
    });
    std::string again;
    const LineReport report = run([&] {
        wait_for_entries(1);
        stationworld::on_writing({});
        stationworld::wait_until_seen();
        again = boards().plug(board(FIRST_MAC, left));
        wait_for_entries(2);
    });

    // What reached the flash before the cable was pulled: a part of the firmware.
    EXPECT_FALSE(holds_at(left, FIRMWARE_AT, firmware));
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.begin() + 4096, left.begin() + FIRMWARE_AT));
    EXPECT_TRUE(holds_at(flash_of(again), FIRMWARE_AT, firmware));

    ASSERT_EQ(report.board_lines.size(), 2u);
    EXPECT_EQ(report.board_lines[0], "« " + port + " » (" + mac_text(FIRST_MAC) + ") : ❌ débranchée trop tôt : rebranchez-la");
    EXPECT_EQ(report.board_lines[1], "« " + again + " » (" + mac_text(FIRST_MAC) + ") : ✅ vérifiée, terminée : débranchez-la");
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][MAC], mac_text(FIRST_MAC));
    EXPECT_EQ(entries[0][RESULT], "échec");
    EXPECT_EQ(entries[0][MESSAGE],
              "débranchée pendant l'écriture. La mémoire de la carte a été réécrite en partie : rebranchez-la, elle sera "
              "flashée de nouveau.");
    EXPECT_EQ(entries[1][RESULT], "réussi");
    EXPECT_EQ(entries[1][MESSAGE], "");
    // One board, flashed at its second plugging: its last outcome counts.
    EXPECT_EQ(report.counts.succeeded, 1u);
    EXPECT_EQ(report.counts.failed, 0u);
    EXPECT_EQ(report.totals.flashed, 1u);
    EXPECT_TRUE(report.set_aside.empty());
}

TEST_F(ContinuousLine, ABoardPluggedBackAfterItsSuccessIsRecognisedByItsMacAndNotRewritten) {
    const std::string port = boards().plug(board(FIRST_MAC));
    std::string again;
    simchip::Stats checked;
    const LineReport report = run([&] {
        wait_for_entries(1);
        Bytes flashed = boards().unplug(port);
        stationworld::wait_until_seen();
        again = boards().plug(board(FIRST_MAC, std::move(flashed)));
        wait_for_entries(2);
        checked = boards().chip(again)->stats();
    });

    EXPECT_EQ(checked.flash_begins, 0u) << "nothing erased nor written";
    EXPECT_GT(checked.md5_requests, 0u);
    EXPECT_TRUE(holds_at(flash_of(again), FIRMWARE_AT, firmware));
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 2u);
    const std::string at = entries[0][0].substr(11, 5);  // HH:MM of the first success
    ASSERT_EQ(report.board_lines.size(), 2u);
    EXPECT_EQ(report.board_lines[1], "« " + again + " » (" + mac_text(FIRST_MAC) + ") : ✅ déjà flashée à " + at + " : débranchez-la");
    EXPECT_EQ(entries[1][RESULT], "réussi");
    EXPECT_EQ(entries[1][MESSAGE], "déjà flashée à " + at + " (même firmware)");
    EXPECT_EQ(report.counts.succeeded, 1u) << "the same board once";
    EXPECT_EQ(report.totals.flashed, 1u);
    EXPECT_EQ(report.totals.boards(), 1u);
}

TEST_F(ContinuousLine, ABoardPulledOutAndAnotherPluggedOnItsPortAtOnceAreTwoBoards) {
    const std::string port = boards().plug(board(FIRST_MAC), simchip::BOARD_ADAPTER, "/dev/ttyUSB0");
    Bytes first_flash;
    const LineReport report = run([&] {
        wait_for_entries(1);
        // Faster than the line lists the ports: only the system's word that the port was removed tells.
        first_flash = boards().replace(port, board(FIRST_MAC + 1));
        wait_for_entries(2);
    });

    EXPECT_TRUE(holds_at(first_flash, FIRMWARE_AT, firmware));
    EXPECT_TRUE(holds_at(flash_of("/dev/ttyUSB0"), FIRMWARE_AT, firmware));
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][MAC], mac_text(FIRST_MAC));
    EXPECT_EQ(entries[1][MAC], mac_text(FIRST_MAC + 1));
    EXPECT_EQ(entries[1][PORT], "/dev/ttyUSB0");
    EXPECT_EQ(entries[1][RESULT], "réussi");
    ASSERT_EQ(report.board_lines.size(), 2u);
    EXPECT_EQ(report.board_lines[1], "« /dev/ttyUSB0 » (" + mac_text(FIRST_MAC + 1) + ") : ✅ vérifiée, terminée : débranchez-la");
}

// A board pulled out and plugged back while the ports were being confirmed:
// the line's first listing has it, and the system's word of its removal,
// older than the line, is not taken again: one board, one journal line.
TEST_F(ContinuousLine, ABoardPluggedBackBeforeTheLineStartedIsFlashedOnce) {
    const std::string port = boards().plug(board(FIRST_MAC), simchip::BOARD_ADAPTER, "/dev/ttyUSB0");
    const LineReport report = run([&] { wait_for_entries(1); }, [&] { boards().replace(port, board(FIRST_MAC)); });

    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][MAC], mac_text(FIRST_MAC));
    EXPECT_EQ(entries[0][RESULT], "réussi");
    EXPECT_EQ(report.board_lines.size(), 1u);
}

TEST_F(ContinuousLine, APortThatIsNoBoardIsListedOnceAndLeftUntouched) {
    const std::string port = boards().plug(board(FIRST_MAC));
    const LineReport report = run([&] {
        wait_for_entries(1);
        boards().plug_other("/dev/ttyACM7", "u-blox 7 - GPS/GNSS Receiver");
        // Another kind of USB adapter than the one confirmed: not a board either.
        boards().plug_other("/dev/ttyUSB9", "FT232R USB UART");
        boards().unplug("/dev/ttyACM7");
        boards().plug_other("/dev/ttyACM7", "u-blox 7 - GPS/GNSS Receiver");
    });

    std::vector<std::string> untouched = report.untouched;
    std::sort(untouched.begin(), untouched.end());
    EXPECT_EQ(untouched, (std::vector<std::string>{"/dev/ttyACM7", "/dev/ttyUSB9"}));
    ASSERT_EQ(report.board_lines.size(), 1u);
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][PORT], port);
    EXPECT_TRUE(holds_at(flash_of(port), FIRMWARE_AT, firmware));
}

// Another program holds the journal's lock (flock) while boards are flashed:
// the line goes on taking boards, and their lines land in the journal, in the
// order the boards ended, once the lock is freed.
TEST_F(ContinuousLine, AJournalLockedElsewhereHoldsNoBoardAndGetsItsLinesInOrderOnceFreed) {
    const int holder = ::open(journal_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::uint64_t ended = stationworld::sessions_ended();
    const std::string first = boards().plug(board(FIRST_MAC));
    std::string second;
    const LineReport report = run([&] {
        stationworld::wait_for_sessions_ended(ended + 1);
        // Plugged after the first board's outcome, while its line waits for the journal.
        second = boards().plug(board(FIRST_MAC + 1));
        stationworld::wait_for_sessions_ended(ended + 2);
        EXPECT_TRUE(journal_entries(journal_path()).empty());
        ::flock(holder, LOCK_UN);
        wait_for_entries(2);
    });
    ::close(holder);

    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0][PORT], first);
    EXPECT_EQ(entries[0][RESULT], "réussi");
    EXPECT_EQ(entries[1][PORT], second);
    EXPECT_EQ(entries[1][RESULT], "réussi");
    EXPECT_TRUE(holds_at(flash_of(second), FIRMWARE_AT, firmware));
    EXPECT_EQ(report.unrecorded_count, 0u);
}

// The journal still locked when the line ends: its lines are given up after a
// bounded wait, and the report names the boards they concern.
TEST_F(ContinuousLine, AJournalLockedToTheEndNamesTheBoardsWhoseLinesItDidNotGet) {
    const int holder = ::open(journal_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::uint64_t ended = stationworld::sessions_ended();
    const std::string first = boards().plug(board(FIRST_MAC));
    const LineReport report = run([&] { stationworld::wait_for_sessions_ended(ended + 1); });
    ::close(holder);

    EXPECT_TRUE(journal_entries(journal_path()).empty());
    ASSERT_EQ(report.unrecorded_count, 1u);
    ASSERT_EQ(report.unrecorded.size(), 1u);
    EXPECT_EQ(report.unrecorded[0], "« " + first + " » (" + mac_text(FIRST_MAC) + ")");
    EXPECT_TRUE(report.journal_held);
    EXPECT_EQ(unrecorded_text(report.unrecorded, report.unrecorded_count, "/x/flash-station-journal.csv", true),
              "❌ Le journal « /x/flash-station-journal.csv » n'a pas reçu la ligne de 1 carte : « " + first + " » (" +
                  mac_text(FIRST_MAC) + "). Raison : un autre programme tenait le fichier verrouillé. Notez ces cartes à la main.");
}

// A process limit refuses the thread of a board's session: that board fails
// alone, untouched, with its journal line, and the next board is flashed.
// Run in a child process under an unprivileged user, whose threads the limit
// counts (root is never held to it); skipped where the user cannot be changed.
TEST_F(ContinuousLine, ABoardRefusedItsThreadFailsAloneWithItsJournalLine) {
    constexpr uid_t NOBODY = 65534;
    constexpr int CANNOT_CHANGE_USER = 77;
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(journal_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(CANNOT_CHANGE_USER);
        boards().plug(board(FIRST_MAC + 2));
        run([&] {
            // The first board's line: the line is running, its own threads started.
            wait_for_entries(1);
            rlimit usual{};
            ::getrlimit(RLIMIT_NPROC, &usual);
            // One more thread for this user, the simulated board's own: none for its session.
            const rlimit one_more{.rlim_cur = threads_of_user(NOBODY) + 1, .rlim_max = usual.rlim_max};
            ::setrlimit(RLIMIT_NPROC, &one_more);
            boards().plug(board(FIRST_MAC));
            wait_for_entries(2);
            ::setrlimit(RLIMIT_NPROC, &usual);
            boards().plug(board(FIRST_MAC + 1));
            wait_for_entries(3);
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CANNOT_CHANGE_USER) GTEST_SKIP() << "no unprivileged user to hold to a thread limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0][RESULT], "réussi");
    EXPECT_EQ(entries[1][RESULT], "échec");
    EXPECT_EQ(entries[1][MESSAGE],
              "Le système n'a pas donné de quoi flasher cette carte (trop de tâches ou de fichiers ouverts, ou plus assez "
              "de mémoire) : débranchez-la puis rebranchez-la pour la reprendre. La mémoire de la carte n'a pas été "
              "modifiée.");
    EXPECT_EQ(entries[2][MAC], mac_text(FIRST_MAC + 1));
    EXPECT_EQ(entries[2][RESULT], "réussi");
}

TEST_F(ContinuousLine, TwentyBoardsPluggedOneAfterTheOtherAreEachFlashedAndJournaledOnce) {
    constexpr std::size_t CYCLES = 20;
    std::vector<Bytes> flashes;
    // The first board is the one whose kind of adapter the user confirmed.
    std::vector<std::string> ports = {boards().plug(board(FIRST_MAC))};
    const LineReport report = run([&] {
        for (std::size_t cycle = 0; cycle < CYCLES; ++cycle) {
            wait_for_entries(cycle + 1);
            flashes.push_back(boards().unplug(ports.back()));
            stationworld::wait_until_seen();
            if (cycle + 1 < CYCLES) ports.push_back(boards().plug(board(FIRST_MAC + cycle + 1)));
        }
    });

    ASSERT_EQ(flashes.size(), CYCLES);
    for (const Bytes& flash : flashes) EXPECT_TRUE(holds_at(flash, FIRMWARE_AT, firmware));
    const auto entries = journal_entries(journal_path());
    ASSERT_EQ(entries.size(), CYCLES);
    ASSERT_EQ(report.board_lines.size(), CYCLES);
    for (std::size_t cycle = 0; cycle < CYCLES; ++cycle) {
        EXPECT_EQ(entries[cycle][PORT], ports[cycle]);
        EXPECT_EQ(entries[cycle][MAC], mac_text(FIRST_MAC + cycle));
        EXPECT_EQ(entries[cycle][RESULT], "réussi");
        EXPECT_EQ(report.board_lines[cycle],
                  "« " + ports[cycle] + " » (" + mac_text(FIRST_MAC + cycle) + ") : ✅ vérifiée, terminée : débranchez-la");
    }
    EXPECT_EQ(report.counts.succeeded, CYCLES);
    EXPECT_EQ(report.counts.running, 0u);
}

TEST(PortChanges, NewPortsAndGoneOnesAreFoundByTheirDevice) {
    const std::vector<PortInfo> before = {{"/dev/ttyUSB0", "CP2102"}, {"/dev/ttyUSB1", "CP2102"}};
    const std::vector<PortInfo> now = {{"/dev/ttyUSB1", "CP2102"}, {"/dev/ttyACM0", "GPS"}, {"/dev/ttyUSB2", "CP2102"}};
    const PortChanges changes = port_changes(before, now);
    ASSERT_EQ(changes.appeared.size(), 2u);
    EXPECT_EQ(changes.appeared[0].device, "/dev/ttyACM0");
    EXPECT_EQ(changes.appeared[1].device, "/dev/ttyUSB2");
    EXPECT_EQ(changes.gone, std::vector<std::string>{"/dev/ttyUSB0"});
    const std::vector<std::string> kinds = kinds_of(before);
    EXPECT_EQ(kinds, std::vector<std::string>{"CP2102"});
    EXPECT_TRUE(of_kind(now[2], kinds));
    EXPECT_FALSE(of_kind(now[1], kinds));
}

TEST(LineText, CountsRatesAndFailuresReadAsTheOperatorNeedsThem) {
    EXPECT_EQ(hour_minute("2026-12-16T09:05:59"), "09:05");
    EXPECT_EQ(hour_minute("2026-12-16 09:05:59"), "09:05");
    EXPECT_EQ(failure_text("La carte ne répond pas.\nMaintenez le bouton BOOT, puis relancez le programme.\n"
                           "La mémoire de la carte n'a pas été modifiée."),
              "La carte ne répond pas. La mémoire de la carte n'a pas été modifiée.");
    EXPECT_EQ(failure_text("Écriture : la carte ne répond plus.\nLa mémoire de la carte a été réécrite en partie : relancez "
                           "le téléversement avant d'utiliser la carte."),
              "Écriture : la carte ne répond plus. La mémoire de la carte a été réécrite en partie : rebranchez-la, elle "
              "sera flashée de nouveau.");
    EXPECT_EQ(fitted_to("Réussies : 12", 8), "Réussie…");
    EXPECT_EQ(fitted_to("Réussies", 8), "Réussies");
}

}  // namespace
