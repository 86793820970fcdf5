#include "flasher/run/interruption.hpp"

#include "flasher/run/board_memory.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace esprom {

namespace {

using namespace std::chrono_literals;

// EN held low this long restarts the chip (IO0 high: it runs its program).
constexpr auto RESTART_HOLD = 100ms;
// Every board's restart together, at most.
constexpr auto RESTART_LIMIT = 500ms;

}  // namespace

struct OpenSessionLine::State {
    std::unique_ptr<SerialLine> line;
    std::string port;
    std::atomic<bool> memory_touched{false};
    std::atomic<bool> lines_reset_board{false};  // the session saw its lines reset the board
    // Held around the quick changes of the line (modem lines, speed), never
    // around a read or a write: the interruption takes it to stop them.
    std::mutex changes;
    bool interrupted = false;
};

namespace {

// The program's open sessions and interruption steps.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<OpenSessionLine::State>> sessions;
    std::map<std::uint64_t, std::function<void(Interruption&)>> steps;
    std::uint64_t next_step = 0;
    std::atomic<bool> interrupted{false};
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// A session's thread, once the program is interrupted, waits here for its end.
[[noreturn]] void stay() {
    for (;;) std::this_thread::sleep_for(1h);
}

void stay_if_interrupted() {
    if (registry().interrupted) stay();
}

// Every open session stopped, its board given the restart pulse (EN low,
// IO0 high), and its line given back; at most RESTART_LIMIT in all, even when
// a driver hangs. A board counts as restarted when the pulse went through
// lines that its session saw reset it: others may not be wired to EN.
std::vector<InterruptedBoard> restart_open_boards(const std::vector<std::shared_ptr<OpenSessionLine::State>>& sessions) {
    auto boards = std::make_shared<std::vector<InterruptedBoard>>();
    for (const auto& session : sessions) boards->push_back({session->port, session->memory_touched.load(), false});
    struct Done {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        std::vector<bool> restarted;
    };
    auto done = std::make_shared<Done>();
    const auto restart = [sessions, done] {
        std::vector<bool> restarted(sessions.size(), false);
        // A read waiting on a port would hold its modem lines back.
        for (const auto& session : sessions) session->line->cancel_pending_read();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const std::lock_guard changes(sessions[i]->changes);
            sessions[i]->interrupted = true;
            restarted[i] = sessions[i]->line->set_modem_lines(false, true);
        }
        std::this_thread::sleep_for(RESTART_HOLD);
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (restarted[i]) restarted[i] = sessions[i]->line->set_modem_lines(false, false);
            restarted[i] = restarted[i] && sessions[i]->lines_reset_board;
            sessions[i]->line->abandon();
        }
        const std::lock_guard lock(done->mutex);
        done->restarted = restarted;
        done->done = true;
        done->finished.notify_all();
    };
    try {
        std::thread(restart).detach();
    } catch (...) {
        // No thread to bound it (a process limit): the restart runs here.
        restart();
    }
    std::unique_lock lock(done->mutex);
    if (done->finished.wait_for(lock, RESTART_LIMIT, [&] { return done->done; })) {
        for (std::size_t i = 0; i < boards->size(); ++i) (*boards)[i].restarted = done->restarted[i];
    }
    return *boards;
}

}  // namespace

std::string interrupted_board_state(const InterruptedBoard& board) {
    const std::string memory = board.memory_touched ? MEMORY_PARTLY_REWRITTEN : MEMORY_UNTOUCHED;
    return board.restarted ? memory : PRESS_RESET_ADVICE + "\n" + memory;
}

InterruptionStep::InterruptionStep(std::function<void(Interruption&)> step) {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    id_ = all.next_step++;
    all.steps.emplace(id_, std::move(step));
}

InterruptionStep::~InterruptionStep() {
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.steps.erase(id_);
}

OpenSessionLine::OpenSessionLine(std::unique_ptr<SerialLine> line, std::string port)
    : state_(std::make_shared<State>()) {
    state_->line = std::move(line);
    state_->port = std::move(port);
    Registry& all = registry();
    const std::lock_guard lock(all.mutex);
    all.sessions.push_back(state_);
}

OpenSessionLine::~OpenSessionLine() {
    Registry& all = registry();
    // The interruption holds the registry until the program ends: the line
    // stays open for its restart.
    const std::lock_guard lock(all.mutex);
    all.sessions.erase(std::remove(all.sessions.begin(), all.sessions.end(), state_), all.sessions.end());
}

void OpenSessionLine::write(std::span<const std::uint8_t> bytes) {
    stay_if_interrupted();
    state_->line->write(bytes);
}

std::size_t OpenSessionLine::read(std::span<std::uint8_t> buffer, std::chrono::microseconds timeout) {
    stay_if_interrupted();
    std::size_t count = 0;
    try {
        count = state_->line->read(buffer, timeout);
    } catch (...) {
        // A read cancelled by the interruption fails: it is not the session's failure.
        stay_if_interrupted();
        throw;
    }
    stay_if_interrupted();
    return count;
}

void OpenSessionLine::set_baud(unsigned baud) {
    std::unique_lock changes(state_->changes);
    if (state_->interrupted || registry().interrupted) {
        changes.unlock();
        stay();
    }
    state_->line->set_baud(baud);
}

bool OpenSessionLine::set_modem_lines(bool dtr, bool rts) {
    std::unique_lock changes(state_->changes);
    if (state_->interrupted || registry().interrupted) {
        changes.unlock();
        stay();
    }
    return state_->line->set_modem_lines(dtr, rts);
}

void OpenSessionLine::discard_input() {
    stay_if_interrupted();
    state_->line->discard_input();
}

bool OpenSessionLine::is_usb_adapter() const { return state_->line->is_usb_adapter(); }

void OpenSessionLine::abandon() noexcept { state_->line->abandon(); }

void OpenSessionLine::cancel_pending_read() noexcept { state_->line->cancel_pending_read(); }

void OpenSessionLine::lines_reset_board() noexcept {
    state_->lines_reset_board = true;
    state_->line->lines_reset_board();
}

void OpenSessionLine::memory_touched() noexcept {
    state_->memory_touched = true;
    state_->line->memory_touched();
}

void run_interruption() {
    Registry& all = registry();
    all.interrupted = true;
    // Held to the end: no session opens or closes meanwhile, no step comes or goes.
    all.mutex.lock();
    Interruption interruption;
    interruption.boards = restart_open_boards(all.sessions);
    for (auto step = all.steps.rbegin(); step != all.steps.rend(); ++step) {
        try {
            step->second(interruption);
        } catch (...) {
            // The next steps still run: the program ends anyway.
        }
    }
}

}  // namespace esprom
