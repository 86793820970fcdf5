#include "continuous_line.hpp"

#include "board_display.hpp"
#include "board_progress.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "platform/board_flasher.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"
#include "port_changes.hpp"
#include "port_detection.hpp"
#include "timestamp.hpp"

#include "flasher/text/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/run/interruption.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
constexpr std::size_t USUAL_COLUMNS = 80;

constexpr std::string_view UNEXPECTED_FAILURE = "Erreur inattendue pendant le téléversement.";
constexpr std::string_view LAST_FAILURES = "Derniers échecs :";
constexpr std::string_view PLUGGED = "branchée";
constexpr std::string_view UNPLUGGED = "débranchée.";
constexpr std::string_view NOT_A_BOARD = " : nouveau port, pas d'un adaptateur confirmé comme carte : laissé tel quel.";
constexpr std::string_view INTERRUPTED = " : téléversement interrompu. ";
constexpr std::string_view NOT_RECORDED = " (la ligne n'a pas pu être écrite dans le journal)";
constexpr std::string_view BELL = "\a";

// VT sequences: the cursor up N lines, the line erased, the screen below erased.
constexpr std::string_view CURSOR_UP = "\x1b[";
constexpr std::string_view CURSOR_UP_END = "A";
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";
constexpr std::string_view ERASE_BELOW = "\x1b[J";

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
    explicit Plug(const std::string& device) : port(device), ports{device}, table(ports) {}

    std::string port;
    std::vector<std::string> ports;  // the table's one port
    BoardTable table;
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
    std::jthread session;
};

void run_session(Plug& plug, std::vector<std::string> request, const BatchPlan& plan) noexcept {
    try {
        LineProgress progress(plug.table, plug.wrote);
        flash_board(request, plan.images, progress);
        plug.succeeded = true;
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

// The screen: the counts, the last failures and each board's line, redrawn in
// place on a terminal; plain lines otherwise.
class Screen {
public:
    explicit Screen(bool in_place) : in_place_(in_place) {}

    // A line that stays, above the redrawn block.
    void note(const std::string& line) {
        if (!in_place_) {
            write_line(line);
            return;
        }
        console_write(erased_block() + std::string(ERASE_LINE) + line + "\n");
        drawn_ = 0;
    }

    void draw(const std::vector<std::string>& lines, bool ring) {
        if (!in_place_) {
            if (ring && esprom::standard_output_is_terminal()) console_write(BELL);
            return;
        }
        std::string frame = erased_block();
        for (const std::string& line : lines) frame += std::string(ERASE_LINE) + line + "\n";
        if (ring) frame += BELL;
        // One write per frame: the lines never show half drawn.
        console_write(frame);
        drawn_ = lines.size();
    }

    bool in_place() const { return in_place_; }

private:
    std::string erased_block() const {
        if (drawn_ == 0) return {};
        return std::string(CURSOR_UP) + std::to_string(drawn_) + std::string(CURSOR_UP_END) + std::string(ERASE_BELOW);
    }

    bool in_place_;
    std::size_t drawn_ = 0;
};

class Line {
public:
    Line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events, bool in_place,
         RunCount& whole_run)
        : plan_(plan), kinds_(kinds_of(confirmed)), journal_(journal), events_(events), screen_(in_place),
          started_(Clock::now()), whole_run_(whole_run) {}

    LineReport run(std::span<const PortInfo> confirmed) {
        const esprom::InterruptionStep record_boards([this](esprom::Interruption& interruption) { interrupted(interruption); });
        listing_ = list_now(confirmed);
        for (const PortInfo& port : listing_) {
            if (of_kind(port, kinds_)) plug_in(port.device);
        }
        bool closed = false;
        for (;;) {
            const PortSignal signal = closed ? (std::this_thread::sleep_for(CLOSED_PERIOD), PortSignal::quiet)
                                             : events_.wait(REDRAW_PERIOD);
            closed = closed || signal == PortSignal::closed;
            if (signal != PortSignal::quiet) refresh();
            look_at_sessions();
            redraw();
            if (closed && running() == 0) break;
        }
        std::lock_guard records(records_);
        return report_;
    }

private:
    // A line that stays on the screen; none once the program is interrupted
    // (the interruption has the screen).
    void say(const std::string& line) {
        const std::lock_guard display(display_);
        if (display_stopped_) stay();
        screen_.note(line);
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
                report_.untouched.push_back(port.device);
            }
        }
    }

    bool listed(const std::string& device) const {
        return std::any_of(listing_.begin(), listing_.end(), [&](const PortInfo& port) { return port.device == device; });
    }

    // A board of a confirmed kind appeared: flashed now, or as soon as the
    // session of the board unplugged from the same port has ended.
    void plug_in(const std::string& device) {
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
        started.session = std::jthread(run_session, std::ref(started), flash_request(plan_.choice, device), std::cref(plan_));
    }

    void unplug(const std::string& device) {
        waiting_.erase(device);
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
        bool failed = false;
        bool verified_now = false;  // a success that counts: the board written or checked for the first time
        std::optional<std::string> flashed_at;
        if (const auto known = flashed_.find(mac); !mac.empty() && known != flashed_.end()) flashed_at = known->second;
        if (plug.succeeded && !plug.wrote && flashed_at) {
            words = "✅ " + already_flashed_text(*flashed_at);
            entry = entry_for(plug, JournalResult::succeeded, "déjà flashée à " + *flashed_at + " (même firmware)");
        } else if (plug.succeeded) {
            verified_now = true;
            words = "✅ " + succeeded_text();
            entry = entry_for(plug, JournalResult::succeeded, "");
            if (!mac.empty()) flashed_[mac] = hour_minute(entry.time.local);
        } else if (plug.unplugged) {
            failed = true;
            words = "❌ " + unplugged_text(plug.message);
            entry = entry_for(plug, JournalResult::failed, unplugged_record(plug.message));
        } else {
            failed = true;
            words = "❌ " + failure_text(plug.message);
            entry = entry_for(plug, JournalResult::failed, plug.message);
        }
        std::unique_lock records(records_);
        // Interrupted meanwhile: the interruption writes this board's line.
        if (interrupted_) {
            records.unlock();
            stay();
        }
        const bool written = journal_.append(entry);
        plug.finished = true;
        plug.last_words = words + (written ? "" : std::string(NOT_RECORDED));
        const std::string line = board_name(plug.port, mac) + " : " + plug.last_words;
        report_.board_lines.push_back(line);
        if (report_.board_lines.size() > LineReport::LINES_KEPT) report_.board_lines.erase(report_.board_lines.begin());
        if (failed || verified_now) ++whole_run_.boards;
        if (failed) {
            ++report_.counts.failed;
            failures_.push_back(hour_minute(entry.time.local) + " " + board_name(plug.port, mac) + " : " + flattened(words));
            if (failures_.size() > FAILURES_KEPT) failures_.pop_front();
            ring_ = true;
        } else if (verified_now) {
            ++report_.counts.succeeded;
            ++whole_run_.succeeded;
        }
        records.unlock();
        if (!screen_.in_place()) {
            say(line);
            say(counts_line(counts(), elapsed()));
        }
    }

    LineCounts counts() {
        const std::lock_guard records(records_);
        LineCounts counts = report_.counts;
        counts.running = running();
        return counts;
    }

    std::chrono::seconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
    }

    void redraw() {
        const std::lock_guard display(display_);
        if (display_stopped_) stay();
        const bool ring = std::exchange(ring_, false);
        if (!screen_.in_place()) {
            for (const auto& plug : plugs_) {
                const std::vector<BoardState> boards = plug->table.take(0ms);
                for (const Milestone& milestone : boards.front().milestones) write_line(milestone_line(plug->port, milestone));
            }
            screen_.draw({}, ring);
            return;
        }
        const std::size_t columns = terminal_columns().value_or(USUAL_COLUMNS);
        const std::size_t width = columns > 1 ? columns - 1 : columns;
        std::vector<std::string> lines = {fitted_to(counts_line(counts(), elapsed()), width)};
        if (!failures_.empty()) {
            lines.emplace_back(LAST_FAILURES);
            for (const std::string& failure : failures_) lines.push_back(fitted_to("  " + failure, width));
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
        for (const BoardState& board : boards) lines.push_back(live_line(board, port_width, width));
        screen_.draw(lines, ring);
    }

    // Ctrl+C: every board without its journal line gets one, "interrompu"
    // with what became of its memory, or its own outcome when its session
    // had just ended.
    void interrupted(esprom::Interruption& interruption) {
        {
            const std::lock_guard display(display_);
            display_stopped_ = true;
        }
        const std::lock_guard records(records_);
        interrupted_ = true;
        if (screen_.in_place()) console_write("\n");
        for (const auto& plug : plugs_) {
            if (plug->finished) continue;
            JournalEntry entry;
            std::string said;
            ++whole_run_.boards;
            if (plug->ended.load() && plug->succeeded) {
                ++whole_run_.succeeded;
                entry = entry_for(*plug, JournalResult::succeeded, "");
                said = "✅ " + esprom::in_quotes(plug->port) + " : " + succeeded_text();
            } else if (plug->ended.load()) {
                entry = entry_for(*plug, JournalResult::failed, plug->message);
                said = "❌ " + esprom::in_quotes(plug->port) + " : " + failure_text(plug->message);
            } else {
                esprom::InterruptedBoard board{.port = plug->port, .memory_touched = false, .restarted = true};
                for (const esprom::InterruptedBoard& open : interruption.boards) {
                    if (open.port == plug->port) board = open;
                }
                const std::string state = esprom::interrupted_board_state(board);
                entry = entry_for(*plug, JournalResult::interrupted, state);
                said = "❌ " + esprom::in_quotes(plug->port) + std::string(INTERRUPTED) + flattened(state);
            }
            bool written = false;
            try {
                written = journal_.append(entry);
            } catch (...) {
                written = false;
            }
            write_line(said + (written ? "" : std::string(NOT_RECORDED)));
        }
        interruption.told = true;
    }

    const BatchPlan& plan_;
    std::vector<std::string> kinds_;
    Journal& journal_;
    PortEvents& events_;
    Screen screen_;
    Clock::time_point started_;
    RunCount& whole_run_;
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
    LineReport report_;
    std::mutex display_;
    bool display_stopped_ = false;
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
    LineReport report = Line(plan, confirmed, journal, events, in_place, whole_run).run(confirmed);
    restore_typed_keys();
    end_redraw();
    resume_console_selection();
    return report;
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
    }
}
