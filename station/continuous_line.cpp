#include "continuous_line.hpp"

#include "board_display.hpp"
#include "board_progress.hpp"
#include "board_tally.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "line_advice.hpp"
#include "line_frame.hpp"
#include "line_journal.hpp"
#include "line_screen.hpp"
#include "platform/board_flasher.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"
#include "platform/terminal_rows.hpp"
#include "platform/typed_keys.hpp"
#include "port_changes.hpp"
#include "port_detection.hpp"
#include "timestamp.hpp"

#include "flasher/run/board_memory.hpp"
#include "flasher/text/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/run/interruption.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the line waits for a sign of the ports before it draws again.
constexpr auto REDRAW_PERIOD = 200ms;
// Once the event source is closed, how often the ending sessions are looked at.
constexpr auto CLOSED_PERIOD = 10ms;
// A session that failed on a port still listed: how long its unplugging may
// take to show in the listing before the failure counts as the board's own.
constexpr auto UNPLUG_GRACE = 1s;
constexpr std::size_t FAILURES_KEPT = 3;
// Interrupted: how long a frame being written may keep the screen.
constexpr auto SCREEN_HANDOVER = 500ms;
constexpr std::size_t USUAL_COLUMNS = 80;
constexpr std::size_t USUAL_ROWS = 24;

constexpr std::string_view UNEXPECTED_FAILURE = "Erreur inattendue pendant le téléversement.";
// The system refused what a board's session needed (a thread, memory): the
// board fails, the line goes on.
constexpr std::string_view RESOURCES_REFUSED =
    "Le système n'a pas donné de quoi flasher cette carte (trop de tâches ou de fichiers ouverts, ou plus assez de "
    "mémoire) : débranchez-la puis rebranchez-la pour la reprendre.";
// How long the journal's lines still waiting may take once the line ends,
// and once it is interrupted (the program ends within a few seconds).
constexpr auto JOURNAL_END_WAIT = 5s;
constexpr auto JOURNAL_INTERRUPTED_WAIT = 1500ms;
constexpr std::string_view JOURNAL_HELD =
    "Le journal est verrouillé par un autre programme : ses lignes attendent, dans l'ordre, qu'il le libère.";
constexpr std::string_view JOURNAL_FREED = "Le journal est libéré : les lignes en attente y sont écrites.";
constexpr std::string_view LAST_FAILURES = "Derniers échecs :";
constexpr std::string_view PLUGGED = "branchée";
constexpr std::string_view UNPLUGGED = "débranchée.";
constexpr std::string_view NOT_A_BOARD = " : nouveau port, pas d'un adaptateur confirmé comme carte : laissé tel quel.";
constexpr std::string_view INTERRUPTED = " : téléversement interrompu. ";
constexpr std::string_view NOT_RECORDED = " (la ligne n'a pas pu être écrite dans le journal)";

[[noreturn]] void stay() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string flattened(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A session's progress, drawn through the board's table, and whether the
// session began to write (a board found already right is not rewritten).
class LineProgress final : public esprom::Progress {
public:
    LineProgress(BoardTable& table, std::atomic<bool>& wrote) : board_(table, 0), wrote_(wrote) {}

    void step(std::string_view line) override { board_.step(line); }
    void identified(std::string_view mac) override { board_.identified(mac); }
    void described(const esprom::BoardSummary& facts) override { board_.described(facts); }
    void image(std::string_view name) override { board_.image(name); }
    void begin_wait(std::string_view line) override { board_.begin_wait(line); }
    void still_waiting() override {}
    void end_wait() override {}
    void start_bar(std::uint64_t total) override {
        wrote_ = true;
        board_.start_bar(total);
    }
    void advance_bar(std::uint64_t done) override { board_.advance_bar(done); }
    void finish_bar() override { board_.finish_bar(); }

private:
    BoardProgress board_;
    std::atomic<bool>& wrote_;
};

// One board from its plugging to its unplugging.
struct Plug {
    explicit Plug(const std::string& device) : port(device), ports{device}, table(ports), plugged_at(Clock::now()) {}

    std::string port;
    std::vector<std::string> ports;  // the table's one port
    BoardTable table;
    Clock::time_point plugged_at;
    // Set by the session's thread; the rest is read once `ended` is.
    std::atomic<bool> ended = false;
    std::atomic<bool> wrote = false;
    bool succeeded = false;
    std::string message;
    // The main thread's.
    bool finished = false;   // its outcome is told and journaled
    bool unplugged = false;  // gone from the listing
    std::optional<Clock::time_point> ended_at;
    std::string last_words;  // once finished
    std::optional<LineJournal::Ticket> journal_ticket;  // once finished
    std::jthread session;
};

void run_session(Plug& plug, std::vector<std::string> request, const BatchPlan& plan) noexcept {
    try {
        LineProgress progress(plug.table, plug.wrote);
        flash_board(request, plan.images, progress);
        plug.succeeded = true;
    } catch (const std::bad_alloc&) {
        plug.message = RESOURCES_REFUSED;
    } catch (const std::system_error& error) {
        // A thread or a lock the system would not give: its words are English.
        plug.message = error.code().category() == std::generic_category() || error.code().category() == std::system_category()
                           ? std::string(RESOURCES_REFUSED)
                           : std::string(error.what());
    } catch (const std::exception& error) {
        plug.message = error.what();
    } catch (...) {
        plug.message = UNEXPECTED_FAILURE;
    }
    plug.ended.store(true);
}

std::string board_name(const std::string& port, const std::string& mac) {
    return esprom::in_quotes(port) + (mac.empty() ? "" : " (" + mac + ")");
}

class Line {
public:
    Line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events, bool in_place,
         RunCount& whole_run, TypedKeys& keys)
        : plan_(plan), kinds_(kinds_of(confirmed)), journal_(journal), journal_lines_(journal), events_(events),
          screen_(in_place), started_(Clock::now()), whole_run_(whole_run), keys_(keys) {}

    LineReport run(std::span<const PortInfo> confirmed) {
        const esprom::InterruptionStep record_boards([this](esprom::Interruption& interruption) { interrupted(interruption); });
        if (!screen_.in_place() && keys_.reads_keys()) say(keys_line(intake_, held_.size()));
        // What the system said before now (a board pulled out and plugged
        // back while the confirmation waited) is in the first listing: never
        // taken again for a board unplugged or a new one.
        bool closed = events_.wait(std::chrono::milliseconds::zero()) == PortSignal::closed;
        events_.take_removed();
        listing_ = list_now(confirmed);
        for (const PortInfo& port : listing_) {
            if (of_kind(port, kinds_)) plug_in(port.device);
        }
        for (;;) {
            const PortSignal signal = closed ? (std::this_thread::sleep_for(CLOSED_PERIOD), PortSignal::quiet)
                                             : events_.wait(REDRAW_PERIOD);
            closed = closed || signal == PortSignal::closed;
            if (signal != PortSignal::quiet) refresh();
            take_keys();
            look_at_sessions();
            look_at_journal();
            redraw();
            if ((closed || intake_ == Intake::finishing) && running() == 0) break;
        }
        const std::vector<LineJournal::Lost> lost = journal_lines_.finish(JOURNAL_END_WAIT);
        std::lock_guard records(records_);
        for (const LineJournal::Lost& line : lost) count_lost(line);
        report_.duration = elapsed();
        report_.since_first_success = since_first_success();
        return report_;
    }

private:
    // A line that stays on the screen; none once the program is interrupted
    // (the interruption has the screen).
    void say(const std::string& line) { screen_.note(line); }

    // F and P: the intake of new boards finished, paused or resumed; the
    // boards plugged during a pause are taken on resuming.
    void take_keys() {
        for (const char typed : keys_.take()) {
            const LineKey key = line_key(typed);
            if (key == LineKey::finish) {
                intake_ = Intake::finishing;
                waiting_.clear();
                held_.clear();
            } else if (key == LineKey::pause && intake_ == Intake::paused) {
                intake_ = Intake::taking;
                const std::set<std::string> held = std::exchange(held_, {});
                for (const std::string& device : held) {
                    if (listed(device)) plug_in(device);
                }
            } else if (key == LineKey::pause && intake_ == Intake::taking) {
                intake_ = Intake::paused;
            } else {
                continue;
            }
            if (!screen_.in_place()) say(keys_line(intake_, held_.size()));
        }
    }

    // The journal's lines that could not be written, and the lock another
    // program holds on it, said as they come.
    void look_at_journal() {
        const bool held = journal_lines_.held_elsewhere();
        if (held != journal_held_) say(std::string(held ? JOURNAL_HELD : JOURNAL_FREED));
        journal_held_ = held;
        const std::vector<LineJournal::Lost> lost = journal_lines_.take_lost();
        if (lost.empty()) return;
        const std::lock_guard records(records_);
        for (const LineJournal::Lost& line : lost) {
            count_lost(line);
            for (const auto& plug : plugs_) {
                if (plug->journal_ticket == line.ticket) plug->last_words += NOT_RECORDED;
            }
            if (!screen_.in_place()) say(line.board + " :" + std::string(NOT_RECORDED));
        }
    }

    // Under the records' lock.
    void count_lost(const LineJournal::Lost& line) {
        ++report_.unrecorded_count;
        report_.journal_held = report_.journal_held || line.held_elsewhere;
        if (report_.unrecorded.size() < LineReport::LINES_KEPT) report_.unrecorded.push_back(line.board);
    }

    // The system's ports; the last listing when it cannot be read now.
    std::vector<PortInfo> list_now(std::span<const PortInfo> otherwise) {
        try {
            return list_serial_ports();
        } catch (const std::exception&) {
            return {otherwise.begin(), otherwise.end()};
        }
    }

    void refresh() {
        // A port the system said was removed is a board gone, even when a new
        // one is already listed on it.
        for (const std::string& device : events_.take_removed()) {
            if (!listed(device)) continue;
            std::erase_if(listing_, [&](const PortInfo& port) { return port.device == device; });
            unplug(device);
        }
        std::vector<PortInfo> now = list_now(listing_);
        const PortChanges changes = port_changes(listing_, now);
        listing_ = std::move(now);
        for (const std::string& device : changes.gone) unplug(device);
        for (const PortInfo& port : changes.appeared) {
            if (of_kind(port, kinds_)) {
                plug_in(port.device);
            } else if (told_untouched_.insert(port.device + '\t' + port.description).second) {
                const std::string line =
                    esprom::in_quotes(port.device) + " (" + esprom::safe_text(port.description) + ")" + std::string(NOT_A_BOARD);
                say(line);
                const std::lock_guard records(records_);
                if (report_.untouched.size() < LineReport::LINES_KEPT) report_.untouched.push_back(port.device);
            }
        }
    }

    bool listed(const std::string& device) const {
        return std::any_of(listing_.begin(), listing_.end(), [&](const PortInfo& port) { return port.device == device; });
    }

    // A board of a confirmed kind appeared: flashed now, or as soon as the
    // session of the board unplugged from the same port has ended.
    void plug_in(const std::string& device) {
        if (intake_ == Intake::finishing) return;
        if (intake_ == Intake::paused) {
            held_.insert(device);
            return;
        }
        for (const auto& plug : plugs_) {
            if (plug->port == device && !plug->finished) {
                waiting_.insert(device);
                return;
            }
        }
        auto plug = std::make_unique<Plug>(device);
        Plug& started = *plug;
        {
            const std::lock_guard records(records_);
            plugs_.push_back(std::move(plug));
        }
        if (!screen_.in_place()) say(esprom::in_quotes(device) + " : " + std::string(PLUGGED));
        try {
            started.session = std::jthread(run_session, std::ref(started), flash_request(plan_.choice, device), std::cref(plan_));
        } catch (const std::exception&) {
            // No thread for it (a process limit, no memory): the board fails, untouched.
            started.message = std::string(RESOURCES_REFUSED) + "\n" + esprom::MEMORY_UNTOUCHED;
            started.ended.store(true);
        }
    }

    void unplug(const std::string& device) {
        waiting_.erase(device);
        held_.erase(device);
        for (auto at = plugs_.begin(); at != plugs_.end();) {
            Plug& plug = **at;
            if (plug.port != device || plug.unplugged) {
                ++at;
                continue;
            }
            plug.unplugged = true;
            if (!plug.finished) {
                ++at;
                continue;
            }
            // Its line ends here.
            if (!screen_.in_place()) say(board_name(plug.port, plug.table.mac(0)) + " : " + std::string(UNPLUGGED));
            const std::lock_guard records(records_);
            at = plugs_.erase(at);
        }
    }

    std::size_t running() const {
        return static_cast<std::size_t>(std::count_if(plugs_.begin(), plugs_.end(), [](const auto& plug) { return !plug->finished; }));
    }

    // The sessions that ended: their outcome told and journaled. A failure on
    // a port still listed waits a moment: the unplugging may not show yet.
    void look_at_sessions() {
        std::vector<Plug*> ended;
        for (const auto& plug : plugs_) {
            if (!plug->finished && plug->ended.load()) ended.push_back(plug.get());
        }
        for (Plug* plug : ended) {
            if (plug->session.joinable()) plug->session.join();
            if (!plug->ended_at) plug->ended_at = Clock::now();
            if (!plug->succeeded && !plug->unplugged) {
                if (Clock::now() - *plug->ended_at < UNPLUG_GRACE) continue;
                refresh();
            }
            finish(*plug);
        }
        // The boards plugged back where a session was still ending.
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            const std::string device = *at;
            const bool free = std::none_of(plugs_.begin(), plugs_.end(),
                                           [&](const auto& plug) { return plug->port == device && !plug->finished; });
            if (!free) {
                ++at;
                continue;
            }
            at = waiting_.erase(at);
            if (listed(device)) plug_in(device);
        }
        // Finished boards unplugged meanwhile.
        for (auto at = plugs_.begin(); at != plugs_.end();) {
            if ((*at)->finished && (*at)->unplugged) {
                const std::lock_guard records(records_);
                at = plugs_.erase(at);
            } else {
                ++at;
            }
        }
    }

    JournalEntry entry_for(const Plug& plug, JournalResult result, std::string message) const {
        const esprom::BoardSummary facts = plug.table.facts(0);
        return JournalEntry{
            .time = journal_time(std::chrono::system_clock::now()),
            .port = plug.port,
            .mac = plug.table.mac(0),
            .model = facts.model,
            .revision = facts.revision,
            .flash_size = facts.flash_size,
            .flash_maker = facts.flash_maker,
            .plan = std::string(plan_name(plan_.choice)),
            .files = journal_files(plan_.images),
            .result = result,
            .message = std::move(message),
        };
    }

    void finish(Plug& plug) {
        const std::string mac = plug.table.mac(0);
        std::string words;
        JournalEntry entry;
        PluggingEnd end = PluggingEnd::failed;
        std::optional<std::string> flashed_at;
        if (const auto known = flashed_.find(mac); !mac.empty() && known != flashed_.end()) flashed_at = known->second;
        if (plug.succeeded && !plug.wrote && flashed_at) {
            end = PluggingEnd::checked;
            words = "✅ " + already_flashed_text(*flashed_at);
            entry = entry_for(plug, JournalResult::succeeded, "déjà flashée à " + *flashed_at + " (même firmware)");
        } else if (plug.succeeded && !plug.wrote) {
            end = PluggingEnd::checked;
            words = "✅ " + up_to_date_text();
            entry = entry_for(plug, JournalResult::succeeded, std::string(UP_TO_DATE_RECORD));
        } else if (plug.succeeded) {
            end = PluggingEnd::written;
            words = "✅ " + succeeded_text();
            entry = entry_for(plug, JournalResult::succeeded, "");
            if (!mac.empty()) flashed_[mac] = hour_minute(entry.time.local);
        } else {
            words = failure_short_form(plug.message, plug.unplugged);
            entry = entry_for(plug, JournalResult::failed, failure_record(plug.message, plug.unplugged));
        }
        const bool failed = end == PluggingEnd::failed;
        std::unique_lock records(records_);
        // Interrupted meanwhile: the interruption writes this board's line.
        if (interrupted_) {
            records.unlock();
            stay();
        }
        plug.journal_ticket = journal_lines_.add(entry, board_name(plug.port, mac));
        plug.finished = true;
        plug.last_words = words;
        const std::string line = board_name(plug.port, mac) + " : " + plug.last_words;
        report_.board_lines.push_back(line);
        if (report_.board_lines.size() > LineReport::LINES_KEPT) report_.board_lines.erase(report_.board_lines.begin());
        count(plug, mac, end, words);
        if (failed) {
            // Its port only: its next step fits beside it (the MAC address is on its line and in the summary).
            failures_.push_back(hour_minute(entry.time.local) + " " + esprom::in_quotes(plug.port) + " : " + flattened(words));
            if (failures_.size() > FAILURES_KEPT) failures_.pop_front();
            ring_ = true;
        }
        records.unlock();
        if (!screen_.in_place()) {
            say(line);
            say(counts_text());
        }
    }

    // The board's outcome counted: its last one stands, whatever its
    // pluggings (the records' lock held).
    void count(const Plug& plug, const std::string& mac, PluggingEnd end, const std::string& words) {
        tally_.record(plug.port, mac, end, plug.plugged_at, words);
        const BoardTotals totals = tally_.totals();
        report_.totals = totals;
        report_.counts.succeeded = totals.succeeded();
        report_.counts.failed = totals.failed;
        report_.set_aside = tally_.to_set_aside();
        whole_run_.boards = totals.boards();
        whole_run_.succeeded = totals.succeeded();
    }

    std::optional<std::chrono::seconds> since_first_success() const {
        const std::optional<Clock::time_point> first = tally_.first_success();
        if (!first) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *first);
    }

    std::string counts_text() {
        const std::lock_guard records(records_);
        const BoardTotals totals = tally_.totals();
        return board_counts_line(totals, running(), boards_per_hour(totals.succeeded(), since_first_success()));
    }

    std::chrono::seconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
    }

    void redraw() {
        const bool ring = std::exchange(ring_, false);
        if (!screen_.in_place()) {
            for (const auto& plug : plugs_) {
                const std::vector<BoardState> boards = plug->table.take(0ms);
                for (const Milestone& milestone : boards.front().milestones) say(milestone_line(plug->port, milestone));
            }
            screen_.frame({}, ring);
            return;
        }
        const std::size_t columns = terminal_columns().value_or(USUAL_COLUMNS);
        const std::size_t width = columns > 1 ? columns - 1 : columns;
        std::vector<std::string> top = {fitted_to(counts_text(), width), fitted_to(keys_line(intake_, held_.size()), width)};
        if (!failures_.empty()) {
            top.emplace_back(LAST_FAILURES);
            for (const std::string& failure : failures_) top.push_back(fitted_to("  " + failure, width));
        }
        std::vector<BoardState> boards;
        for (const auto& plug : plugs_) {
            BoardState board = plug->table.take(0ms).front();
            if (plug->finished) {
                board.outcome = BoardOutcome::running;
                board.percent.reset();
                board.step = plug->last_words;
            }
            boards.push_back(std::move(board));
        }
        const std::size_t port_width = port_column(boards, width);
        std::vector<FrameBoard> lines;
        auto plug = plugs_.begin();
        for (const BoardState& board : boards) lines.push_back({live_line(board, port_width, width), (*plug++)->finished});
        screen_.frame(fitted_frame(std::move(top), lines, terminal_rows().value_or(USUAL_ROWS)), ring);
    }

    // Ctrl+C: every board without its journal line gets one, "interrompu"
    // with what became of its memory, or its own outcome when its session
    // had just ended.
    void interrupted(esprom::Interruption& interruption) {
        screen_.stop(SCREEN_HANDOVER);
        const std::lock_guard records(records_);
        interrupted_ = true;
        if (screen_.in_place()) console_write("\n");
        // Their journal lines first, the screen after: a stopped terminal
        // must not keep them from the file before the program ends.
        std::vector<std::pair<LineJournal::Ticket, std::string>> told;
        for (const auto& plug : plugs_) {
            if (plug->finished) continue;
            JournalEntry entry;
            std::string said;
            const std::string mac = plug->table.mac(0);
            if (plug->ended.load() && plug->succeeded) {
                count(*plug, mac, plug->wrote ? PluggingEnd::written : PluggingEnd::checked, "");
                entry = entry_for(*plug, JournalResult::succeeded, "");
                said = "✅ " + esprom::in_quotes(plug->port) + " : " + succeeded_text();
            } else if (plug->ended.load()) {
                count(*plug, mac, PluggingEnd::failed, failure_short_form(plug->message, false));
                entry = entry_for(*plug, JournalResult::failed, failure_record(plug->message, false));
                said = "❌ " + esprom::in_quotes(plug->port) + " : " + failure_text(plug->message);
            } else {
                esprom::InterruptedBoard board{.port = plug->port, .memory_touched = false, .restarted = true};
                for (const esprom::InterruptedBoard& open : interruption.boards) {
                    if (open.port == plug->port) board = open;
                }
                const std::string state = esprom::interrupted_board_state(board);
                count(*plug, mac, PluggingEnd::failed, "❌ téléversement interrompu");
                entry = entry_for(*plug, JournalResult::interrupted, state);
                said = "❌ " + esprom::in_quotes(plug->port) + std::string(INTERRUPTED) + flattened(state);
            }
            told.emplace_back(journal_lines_.add(entry, board_name(plug->port, plug->table.mac(0))), said);
        }
        const std::vector<LineJournal::Lost> lost = journal_lines_.finish(JOURNAL_INTERRUPTED_WAIT);
        for (const LineJournal::Lost& line : lost) count_lost(line);
        for (const auto& [ticket, said] : told) {
            const bool written = std::none_of(lost.begin(), lost.end(), [&](const auto& line) { return line.ticket == ticket; });
            write_line(said + (written ? "" : std::string(NOT_RECORDED)));
        }
        if (report_.unrecorded_count > 0) {
            write_line(unrecorded_text(report_.unrecorded, report_.unrecorded_count, journal_.path(), report_.journal_held));
        }
        interruption.told = true;
    }

    const BatchPlan& plan_;
    std::vector<std::string> kinds_;
    Journal& journal_;
    LineJournal journal_lines_;
    bool journal_held_ = false;
    PortEvents& events_;
    LineScreen screen_;
    Clock::time_point started_;
    RunCount& whole_run_;
    TypedKeys& keys_;
    Intake intake_ = Intake::taking;
    std::set<std::string> held_;  // the boards plugged during a pause
    std::vector<PortInfo> listing_;
    std::list<std::unique_ptr<Plug>> plugs_;
    std::set<std::string> waiting_;
    std::set<std::string> told_untouched_;
    std::map<std::string, std::string> flashed_;  // MAC address: the hour of its success
    std::deque<std::string> failures_;
    bool ring_ = false;
    // Around the boards' list, their journal lines, the report and the interruption.
    std::mutex records_;
    bool interrupted_ = false;
    BoardTally tally_;
    LineReport report_;
};

}  // namespace

LineReport run_line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events) {
    RunCount whole_run;
    return run_line(plan, confirmed, journal, events, whole_run);
}

LineReport run_line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events,
                    RunCount& whole_run) {
    pause_console_selection();
    const bool wide_enough = terminal_columns().value_or(NARROWEST_REDRAW) >= NARROWEST_REDRAW;
    const bool in_place = wide_enough && begin_redraw();
    hide_typed_keys();
    // The terminal given back even when the line cannot start (no thread for its screen or its journal).
    std::optional<LineReport> report;
    std::exception_ptr failure;
    try {
        TypedKeys keys;
        report = Line(plan, confirmed, journal, events, in_place, whole_run, keys).run(confirmed);
    } catch (...) {
        failure = std::current_exception();
    }
    restore_typed_keys();
    end_redraw();
    resume_console_selection();
    if (failure) std::rethrow_exception(failure);
    return std::move(*report);
}

std::vector<PortInfo> wait_for_first_boards(PortEvents& events) {
    for (;;) {
        std::vector<PortInfo> boards;
        try {
            for (const PortInfo& port : list_serial_ports()) {
                if (!port.device.empty() && holds_marker(port.description)) boards.push_back(port);
            }
        } catch (const std::exception&) {
            boards.clear();
        }
        if (!boards.empty()) return boards;
        PortSignal signal = PortSignal::quiet;
        while (signal == PortSignal::quiet) signal = events.wait(REDRAW_PERIOD);
        if (signal == PortSignal::closed) return {};
        // The listing tells what is there now: the removals are not kept for later.
        events.take_removed();
    }
}
