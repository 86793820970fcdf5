#include "batch.hpp"

#include "board_display.hpp"
#include "board_progress.hpp"
#include "dialogue.hpp"
#include "platform/board_flasher.hpp"
#include "platform/terminal.hpp"
#include "timestamp.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How often the boards are drawn again while they work.
constexpr auto REDRAW_PERIOD = 250ms;
// The width of a terminal that does not tell its own.
constexpr std::size_t USUAL_COLUMNS = 80;
constexpr std::string_view UNEXPECTED_FAILURE = "Erreur inattendue pendant le téléversement.";

// One board's session, on its own thread: flashes, records the line in the
// journal, then makes the outcome known. Nothing escapes it.
void flash_one(BoardTable& table, std::size_t index, const std::vector<std::string>& request, const BatchPlan& plan,
               const std::string& port, Journal& journal) noexcept {
    BoardOutcome outcome = BoardOutcome::failed;
    std::string message;
    try {
        BoardProgress progress(table, index);
        flash_board(request, progress);
        outcome = BoardOutcome::succeeded;
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
        message = UNEXPECTED_FAILURE;
    }
    bool written = false;
    try {
        const esprom::BoardSummary facts = table.facts(index);
        written = journal.append(JournalEntry{
            .time = journal_time(std::chrono::system_clock::now()),
            .port = port,
            .mac = table.mac(index),
            .model = facts.model,
            .revision = facts.revision,
            .flash_size = facts.flash_size,
            .flash_maker = facts.flash_maker,
            .plan = std::string(plan_name(plan.choice)),
            .files = plan.files,
            .succeeded = outcome == BoardOutcome::succeeded,
            .message = message,
        });
    } catch (...) {
        written = false;
    }
    table.finish(index, outcome, std::move(message), written);
}

void show_until_finished(BoardTable& table, bool in_place) {
    bool drawn = false;
    for (;;) {
        const std::vector<BoardState> boards = table.take(drawn ? REDRAW_PERIOD : 0ms);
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
                                  bool in_place) {
    // Every request is made here, before the threads start.
    std::vector<std::vector<std::string>> requests;
    for (const std::string& port : ports) requests.push_back(flash_request(plan.choice, port));

    BoardTable table(ports);
    {
        std::vector<std::jthread> sessions;
        for (std::size_t index = 0; index < ports.size(); ++index) {
            sessions.emplace_back(flash_one, std::ref(table), index, std::cref(requests[index]), std::cref(plan),
                                  std::cref(ports[index]), std::ref(journal));
        }
        show_until_finished(table, in_place);
    }
    return table.take(0ms);
}
