#include "batch.hpp"

#include "board_display.hpp"
#include "board_progress.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "platform/board_flasher.hpp"
#include "platform/terminal.hpp"
#include "timestamp.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/run/interruption.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How often the boards are drawn again while they work.
constexpr auto REDRAW_PERIOD = 250ms;
// The width of a terminal that does not tell its own.
constexpr std::size_t USUAL_COLUMNS = 80;
constexpr std::string_view UNEXPECTED_FAILURE = "Erreur inattendue pendant le téléversement.";
constexpr std::string_view INTERRUPTED = " : téléversement interrompu. ";
constexpr std::string_view FINISHED = "téléversement terminé.";
constexpr std::string_view NOT_RECORDED = " (la ligne n'a pas pu être écrite dans le journal)";

// Which boards of the batch have their journal line, and whether the program
// is being interrupted: then the boards without one get an "interrompu" line,
// and nothing else is drawn or recorded.
struct BatchRecords {
    explicit BatchRecords(std::size_t boards) : recorded(boards, false), finished(boards) {}
    std::mutex mutex;  // around each board's line and the interruption's
    std::vector<bool> recorded;
    // The line of each board whose session has ended, before it is written:
    // the interruption writes it, not "interrompu", if it comes in between.
    std::mutex finished_mutex;
    std::vector<std::optional<JournalEntry>> finished;
    bool interrupted = false;
    std::mutex display;  // around each drawing of the boards
    bool display_stopped = false;
};

[[noreturn]] void stay() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The lines of a message on one line.
std::string flattened(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

// One board's session, on its own thread: flashes, records the line in the
// journal, then makes the outcome known. Nothing escapes it.
void flash_one(BoardTable& table, std::size_t index, const std::vector<std::string>& request, const BatchPlan& plan,
               const std::string& port, Journal& journal, BatchRecords& records, RunCount& count) noexcept {
    BoardOutcome outcome = BoardOutcome::failed;
    std::string message;
    try {
        BoardProgress progress(table, index);
        flash_board(request, plan.images, progress);
        outcome = BoardOutcome::succeeded;
    } catch (const esprom::PortMissingError& error) {
        // No board there: said on the screen, counted nowhere, no journal line.
        {
            const std::lock_guard record(records.mutex);
            records.recorded[index] = true;
        }
        table.finish(index, BoardOutcome::absent, error.what(), true);
        return;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = UNEXPECTED_FAILURE;
    }
    ++count.boards;
    if (outcome == BoardOutcome::succeeded) ++count.succeeded;
    bool written = false;
    try {
        const esprom::BoardSummary facts = table.facts(index);
        const JournalEntry entry{
            .time = journal_time(std::chrono::system_clock::now()),
            .port = port,
            .mac = table.mac(index),
            .model = facts.model,
            .revision = facts.revision,
            .flash_size = facts.flash_size,
            .flash_maker = facts.flash_maker,
            .plan = std::string(plan_name(plan.choice)),
            .files = journal_files(plan.images),
            .result = outcome == BoardOutcome::succeeded ? JournalResult::succeeded : JournalResult::failed,
            .message = message,
        };
        {
            const std::lock_guard finished(records.finished_mutex);
            records.finished[index] = entry;
        }
        std::unique_lock record(records.mutex);
        // Interrupted meanwhile: the interruption writes this board's line.
        if (records.interrupted) {
            record.unlock();
            stay();
        }
        written = journal.append(entry);
        records.recorded[index] = true;
    } catch (...) {
        written = false;
    }
    table.finish(index, outcome, std::move(message), written);
}

// Interrupted: every board without its journal line gets one, "interrompu",
// with what became of its memory, and is said on the screen.
void record_interrupted(esprom::Interruption& interruption, const BatchPlan& plan, std::span<const std::string> ports,
                        BoardTable& table, Journal& journal, BatchRecords& records, RunCount& count) {
    {
        const std::lock_guard display(records.display);
        records.display_stopped = true;
    }
    const std::lock_guard record(records.mutex);
    records.interrupted = true;
    write_empty_line();
    for (std::size_t index = 0; index < ports.size(); ++index) {
        if (records.recorded[index]) continue;
        std::optional<JournalEntry> finished;
        {
            const std::lock_guard finishing(records.finished_mutex);
            finished = records.finished[index];
        }
        if (finished) {
            // Its session ended just before: its own outcome, not an interruption.
            const bool written = journal.append(*finished);
            records.recorded[index] = true;
            const bool succeeded = finished->result == JournalResult::succeeded;
            write_line((succeeded ? "✅ " : "❌ ") + esprom::in_quotes(ports[index]) + " : " +
                       (succeeded ? std::string(FINISHED) : flattened(finished->message)) +
                       (written ? "" : std::string(NOT_RECORDED)));
            continue;
        }
        ++count.boards;
        // A board whose session is not open was never reached, or has just been restarted by its session.
        esprom::InterruptedBoard board{.port = ports[index], .memory_touched = false, .restarted = true};
        for (const esprom::InterruptedBoard& open : interruption.boards) {
            if (open.port == ports[index]) board = open;
        }
        const std::string state = esprom::interrupted_board_state(board);
        bool written = false;
        try {
            written = journal.append(JournalEntry{
                .time = journal_time(std::chrono::system_clock::now()),
                .port = ports[index],
                .mac = table.mac(index),
                .model = table.facts(index).model,
                .revision = table.facts(index).revision,
                .flash_size = table.facts(index).flash_size,
                .flash_maker = table.facts(index).flash_maker,
                .plan = std::string(plan_name(plan.choice)),
                .files = journal_files(plan.images),
                .result = JournalResult::interrupted,
                .message = state,
            });
        } catch (...) {
            written = false;
        }
        records.recorded[index] = true;
        write_line("❌ " + esprom::in_quotes(ports[index]) + std::string(INTERRUPTED) + flattened(state) +
                   (written ? "" : std::string(NOT_RECORDED)));
    }
    interruption.told = true;
}

void show_until_finished(BoardTable& table, bool in_place, BatchRecords& records) {
    bool drawn = false;
    for (;;) {
        const std::vector<BoardState> boards = table.take(drawn ? REDRAW_PERIOD : 0ms);
        const std::lock_guard display(records.display);
        if (records.display_stopped) stay();
        if (in_place) {
            // Read at each frame: the window may be widened while the boards work.
            draw_in_place(boards, drawn, terminal_columns().value_or(USUAL_COLUMNS));
        } else {
            write_milestones(boards);
        }
        drawn = true;
        if (all_finished(boards)) return;
    }
}

}  // namespace

std::vector<BoardState> run_batch(const BatchPlan& plan, std::span<const std::string> ports, Journal& journal,
                                  bool in_place, RunCount& count) {
    // Every request is made here, before the threads start.
    std::vector<std::vector<std::string>> requests;
    for (const std::string& port : ports) requests.push_back(flash_request(plan.choice, port));

    BoardTable table(ports);
    BatchRecords records(ports.size());
    const esprom::InterruptionStep record_boards([&](esprom::Interruption& interruption) {
        record_interrupted(interruption, plan, ports, table, journal, records, count);
    });
    {
        std::vector<std::jthread> sessions;
        for (std::size_t index = 0; index < ports.size(); ++index) {
            sessions.emplace_back(flash_one, std::ref(table), index, std::cref(requests[index]), std::cref(plan),
                                  std::cref(ports[index]), std::ref(journal), std::ref(records), std::ref(count));
        }
        show_until_finished(table, in_place, records);
    }
    return table.take(0ms);
}
