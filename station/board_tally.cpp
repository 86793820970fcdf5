/*
 * Keeps one entry per key and works out the totals and the list of failures from the entries when
 * asked. A new plugging replaces the entry's standing, so a board that fails and then succeeds
 * moves from one count to the other instead of being counted twice.
 */
#include "board_tally.hpp"

#include <algorithm>

namespace {

// A board without MAC address (its chip never answered) is known by its port;
// the prefix keeps a port's name from ever being taken for a MAC address.
std::string key_of(const std::string& port, const std::string& mac) { return mac.empty() ? "port:" + port : mac; }

}  // namespace

void BoardTally::record(const std::string& port, const std::string& mac, PluggingEnd end, Clock::time_point plugged_at,
                        const std::string& reason) {
    Board& board = boards_[key_of(port, mac)];
    board.last = {.port = port, .mac = mac, .reason = end == PluggingEnd::failed ? reason : std::string{}};
    if (end == PluggingEnd::failed) {
        board.standing = BoardStanding::failed;
        // Renumbered at each failure: if A fails, then B, then A again, A holds 3 and B 2, so B is
        // listed first.
        board.failed_order = ++failures_;
        return;
    }
    // Once true it stays true, even through a failure: a board written, then failed, then only
    // checked counts as flashed again.
    board.written = board.written || end == PluggingEnd::written;
    board.standing = board.written ? BoardStanding::flashed : BoardStanding::up_to_date;
    if (!first_success_) first_success_ = plugged_at;
}

BoardTotals BoardTally::totals() const {
    BoardTotals totals;
    for (const auto& [key, board] : boards_) {
        switch (board.standing) {
        case BoardStanding::flashed: ++totals.flashed; break;
        case BoardStanding::up_to_date: ++totals.up_to_date; break;
        case BoardStanding::failed: ++totals.failed; break;
        }
    }
    return totals;
}

std::vector<BoardToSetAside> BoardTally::to_set_aside() const {
    std::vector<const Board*> failed;
    for (const auto& [key, board] : boards_) {
        if (board.standing == BoardStanding::failed) failed.push_back(&board);
    }
    // The map gives the boards in key order; the failure numbers, each used once, restore the
    // order in time.
    std::sort(failed.begin(), failed.end(), [](const Board* a, const Board* b) { return a->failed_order < b->failed_order; });
    std::vector<BoardToSetAside> boards;
    for (const Board* board : failed) boards.push_back(board->last);
    return boards;
}
