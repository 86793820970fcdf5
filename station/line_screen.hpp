// The continuous line's screen writer: the frames the line composes are drawn
// on a thread of its own, so that a terminal that stops taking output (Ctrl+S,
// a pseudo-terminal nobody reads, a full pipe) stops the drawing only, never
// the detection, the flashing or the journal. The latest frame wins: frames
// handed over while one is being written are replaced, never queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class LineScreen {
public:
    // At most this many lines that stay wait for a stopped terminal; the
    // oldest are dropped past it, and their number said once it writes again.
    static constexpr std::size_t NOTES_KEPT = 1000;

    // `in_place`: the block of lines is redrawn in place (a terminal);
    // otherwise only the lines that stay are written, as plain lines.
    explicit LineScreen(bool in_place);
    // What was handed over is written, then the writer ends.
    ~LineScreen();
    LineScreen(const LineScreen&) = delete;
    LineScreen& operator=(const LineScreen&) = delete;

    bool in_place() const { return in_place_; }

    // A line that stays, above the redrawn block; the lines that stay are
    // written in the order they were handed over.
    void note(std::string line);

    // The block redrawn in place, each line fitted to the terminal's width
    // already; `ring`: the terminal's bell with it (a board failed). Without
    // redrawing, only the bell is rung, on a terminal.
    void frame(std::vector<std::string> lines, bool ring);

    // From now on nothing more is drawn: another writer has the screen (the
    // interruption). Waits at most `limit` for a write under way to end;
    // whether the screen is free (false: the terminal holds it).
    bool stop(std::chrono::milliseconds limit);

    struct Shared;

private:
    bool in_place_;
    std::shared_ptr<Shared> shared_;
};
