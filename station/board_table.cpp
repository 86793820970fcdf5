/*
 * Keeps the boards' states behind one mutex: sessions change them, the display takes copies. A
 * finish wakes the waiting take, which goes back to waiting while another board still runs and its
 * period lasts.
 */
#include "board_table.hpp"

#include <algorithm>

// True for no boards at all, so take does not wait on an empty table.
bool all_finished(std::span<const BoardState> boards) {
    return std::all_of(boards.begin(), boards.end(),
                       [](const BoardState& board) { return board.outcome != BoardOutcome::running; });
}

BoardTable::BoardTable(std::span<const std::string> ports) {
    for (const std::string& port : ports) {
        BoardState board;
        board.port = port;
        boards_.push_back(std::move(board));
    }
}

void BoardTable::finish(std::size_t index, BoardOutcome outcome, std::string message, bool journal_written) {
    {
        const std::lock_guard lock(mutex_);
        BoardState& board = boards_[index];
        board.outcome = outcome;
        board.message = std::move(message);
        board.journal_written = journal_written;
        board.percent.reset();
    }
    finished_.notify_all();
}

std::vector<BoardState> BoardTable::take(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, period, [this] { return all_finished(boards_); });
    // Copied and cleared under the same lock: a milestone added between the two would otherwise be
    // lost, and one left uncleared would be told twice.
    std::vector<BoardState> taken = boards_;
    for (BoardState& board : boards_) board.milestones.clear();
    return taken;
}

std::string BoardTable::mac(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return boards_[index].mac;
}

esprom::BoardSummary BoardTable::facts(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    return boards_[index].facts;
}
