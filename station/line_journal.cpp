/*
 * Moves the writing of journal lines off the caller's thread. add() queues a formatted line,
 * write_lines() works through the queue from its front on the writer thread, and lines that cannot
 * be written end in `lost`, for take_lost() or finish() to hand over. One mutex guards the shared
 * state and is released while the file is accessed. given_up is never cleared, so lines added
 * after finish() go straight to `lost`.
 */
#include "line_journal.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using namespace std::chrono_literals;

// One try at the file: how long another program's lock is waited for before
// the writer looks again at what it was asked.
constexpr auto TRY_WAIT = 200ms;

struct Waiting {
    LineJournal::Ticket ticket;
    std::string line;
    std::string board;
};

}  // namespace

struct LineJournal::Shared {
    explicit Shared(Journal& file) : journal(file) {}

    // Held by reference: the journal must outlive the writer thread, which the destructor joins.
    Journal& journal;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Waiting> waiting;
    std::vector<Lost> lost;
    Ticket next = 0;
    bool locked = false;
    // Set before the mutex is released for a try and cleared once it is held again; finish() waits
    // on it.
    bool writing = false;
    bool given_up = false;
    std::thread writer;
};

namespace {

void write_lines(LineJournal::Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
        shared.changed.wait(lock, [&] { return shared.given_up || !shared.waiting.empty(); });
        if (shared.given_up) break;
        const std::string line = shared.waiting.front().line;
        shared.writing = true;
        lock.unlock();
        Appended appended = Appended::failed;
        try {
            appended = shared.journal.append_line(line, TRY_WAIT);
        } catch (...) {
            // An exception leaving the thread's function would end the program, so it counts as a
            // failed write.
            appended = Appended::failed;
        }
        lock.lock();
        shared.writing = false;
        shared.locked = appended == Appended::locked;
        // While the file is locked the line stays at the front and is tried again on the next
        // pass, which keeps the order. A failed line leaves the queue, so it does not block those
        // behind it.
        if (appended != Appended::locked) {
            Waiting done = std::move(shared.waiting.front());
            shared.waiting.pop_front();
            if (appended == Appended::failed) shared.lost.push_back({done.ticket, std::move(done.board)});
        }
        shared.changed.notify_all();
    }
    shared.writing = false;
    shared.changed.notify_all();
}

}  // namespace

LineJournal::LineJournal(Journal& journal) : shared_(std::make_shared<Shared>(journal)) {
    shared_->writer = std::thread(write_lines, std::ref(*shared_));
}

LineJournal::~LineJournal() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->given_up = true;
        shared_->changed.notify_all();
    }
    // A try lasts TRY_WAIT at most, and the write that follows it.
    shared_->writer.join();
}

LineJournal::Ticket LineJournal::add(const JournalEntry& entry, std::string board) {
    std::string line = journal_line(entry);
    const std::lock_guard lock(shared_->mutex);
    const Ticket ticket = shared_->next++;
    // With 10,000 lines waiting, the next is lost at once but still uses up a ticket. The line
    // being written counts among them, as it is popped only after its try.
    if (shared_->given_up || shared_->waiting.size() >= PENDING_KEPT) {
        shared_->lost.push_back({ticket, std::move(board)});
        return ticket;
    }
    shared_->waiting.push_back({ticket, std::move(line), std::move(board)});
    shared_->changed.notify_all();
    return ticket;
}

std::vector<LineJournal::Lost> LineJournal::take_lost() {
    const std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->lost, {});
}

bool LineJournal::held_elsewhere() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->locked && !shared_->waiting.empty();
}

std::vector<LineJournal::Lost> LineJournal::finish(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // An empty queue means that the last line is settled too, not just begun. The limit bounds
    // this wait alone, not the one below.
    shared_->changed.wait_for(lock, limit, [&] { return shared_->given_up || shared_->waiting.empty(); });
    shared_->given_up = true;
    shared_->changed.notify_all();
    // The try under way ends within TRY_WAIT: its line is written or not, never both.
    shared_->changed.wait(lock, [&] { return !shared_->writing; });
    // The writer takes no more lines from here on; what the last try found of the lock becomes the
    // reason given for each line left.
    for (Waiting& left : shared_->waiting) shared_->lost.push_back({left.ticket, std::move(left.board), shared_->locked});
    shared_->waiting.clear();
    return std::exchange(shared_->lost, {});
}
