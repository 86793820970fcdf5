// The continuous line's journal lines, appended on a thread of their own in
// the order they came, so that the line never waits on the file: while
// another program holds the file's lock, the lines wait their turn, in order,
// and the line goes on taking boards. What could not be written is handed
// back with the board it concerns, for the line's end to say.
#pragma once

#include "journal.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LineJournal {
public:
    // At most this many lines wait for the file; one more is not written.
    static constexpr std::size_t PENDING_KEPT = 10'000;

    using Ticket = std::uint64_t;

    // A line that was not written, and never will be.
    struct Lost {
        Ticket ticket;
        std::string board;  // "« port » (MAC)"
        bool held_elsewhere = false;  // given up while another program held the file's lock
    };

    // Starts the writer. Throws std::system_error when its thread cannot be had.
    explicit LineJournal(Journal& journal);
    // Gives up the lines still waiting (finish() says which) and ends the writer.
    ~LineJournal();
    LineJournal(const LineJournal&) = delete;
    LineJournal& operator=(const LineJournal&) = delete;

    // The entry's line, to be written after those added before; never waits
    // for the file.
    Ticket add(const JournalEntry& entry, std::string board);

    // The lines found impossible to write since the last call.
    std::vector<Lost> take_lost();

    // Whether another program held the file's lock at the last try, lines waiting.
    bool held_elsewhere() const;

    // Waits at most `limit` for the lines waiting to be written, then gives
    // up those still waiting: the lines lost not yet taken, those included.
    // Nothing is written after it.
    std::vector<Lost> finish(std::chrono::milliseconds limit);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};
