// One board's progress, as its session reports it, recorded in the batch's
// table for the main thread to draw.
#pragma once

#include "board_table.hpp"

#include "flasher/run/progress.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

class BoardProgress final : public esprom::Progress {
public:
    // Keeps a reference to the table, which must outlive this object; the index is used unchecked
    // and must be one of its boards.
    BoardProgress(BoardTable& table, std::size_t index) : table_(table), index_(index) {}

    void step(std::string_view line) override;
    void identified(std::string_view mac) override;
    void described(const esprom::BoardSummary& facts) override;
    void image(std::string_view name) override;
    void restarted(esprom::RestartOutcome outcome) override;
    void begin_wait(std::string_view line) override;
    void still_waiting() override {}
    void end_wait() override {}
    void start_bar(std::uint64_t total) override;
    void advance_bar(std::uint64_t done) override;
    void finish_bar() override;

private:
    void show_percent(int percent);

    BoardTable& table_;
    std::size_t index_;
    std::uint64_t total_ = 0;
    // Starts at a value no percentage has, so that a first figure of 0 still reaches the table.
    int shown_percent_ = -1;
    // Also true from the start of a short write, which rules its halfway milestone out.
    bool halfway_told_ = false;
};
