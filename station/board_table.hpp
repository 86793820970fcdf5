// The boards of a batch as their sessions report them: each board's state is
// changed by its own thread and read by the main thread, which draws the
// boards, under one mutex.
#pragma once

#include "flasher/run/progress.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

// `absent`: nothing is plugged on the port; that is no board, and no failure.
enum class BoardOutcome { running, succeeded, failed, absent };

// A moment of a board's flashing that the plain display tells once, on a line
// of its own.
struct Milestone {
    enum class Kind { identified, writing, halfway };
    Kind kind = Kind::identified;
    std::string mac;          // identified: the chip's MAC address
    std::string model;        // identified: the chip's model, when read
    std::string image;        // writing, halfway: the file's name
    std::uint64_t bytes = 0;  // writing: how many bytes are to be written
};

struct BoardState {
    std::string port;
    std::string mac;              // empty until the chip is identified
    esprom::BoardSummary facts;   // the chip's model, revision, flash; empty while unknown
    std::string image;            // the file being written; empty before the first
    std::string step;             // the last step line, without its indentation
    std::optional<int> percent;   // of the image's bar, from its start to the next step
    BoardOutcome outcome = BoardOutcome::running;
    std::string message;          // the flasher's whole message, for a failed board
    // How the board's restart at the end went, once the flashing told it.
    std::optional<esprom::RestartOutcome> restart;
    bool journal_written = false; // the board's line is in the journal
    std::vector<Milestone> milestones;  // not yet handed to the display
};

bool all_finished(std::span<const BoardState> boards);

class BoardTable {
public:
    explicit BoardTable(std::span<const std::string> ports);
    BoardTable(const BoardTable&) = delete;
    BoardTable& operator=(const BoardTable&) = delete;

    // Applies `change` to board `index`'s state under the lock.
    template <typename Change>
    void change(std::size_t index, Change&& change) {
        const std::lock_guard lock(mutex_);
        change(boards_[index]);
    }

    // The board's outcome is known (and its journal line written or not): the
    // waiting display is woken.
    void finish(std::size_t index, BoardOutcome outcome, std::string message, bool journal_written);

    // Waits until every board has finished or `period` has passed, then gives
    // every board's state, handing over the milestones not yet handed.
    std::vector<BoardState> take(std::chrono::milliseconds period);

    // The MAC address of board `index`, empty while unknown.
    std::string mac(std::size_t index) const;
    // What board `index` is, as far as its session read it.
    esprom::BoardSummary facts(std::size_t index) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<BoardState> boards_;
};
