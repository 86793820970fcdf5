// One batch: every board flashed at once, one thread and one session each.
#pragma once

#include "board_table.hpp"
#include "journal.hpp"

#include "flasher/files/images.hpp"

#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What every board of a batch gets.
struct BatchPlan {
    std::string_view choice;  // the menu answer, "1" or "2"
    // The plan's files, opened and checked once for the batch: every board is
    // written from these open files, so the bytes each received are the ones
    // whose MD5 the images hold (the chip's own MD5 of them verified).
    std::vector<esprom::Image> images;
};

// The boards of the whole run, counted as each finishes (a port with nothing
// plugged on it is no board), so that an interruption still tells the totals.
struct RunCount {
    std::atomic<std::size_t> boards{0};
    std::atomic<std::size_t> succeeded{0};
};

// Flashes the boards on `ports` at once, each with the request of the plan,
// and shows them while they work (redrawn in place when `in_place`, plain
// lines otherwise). Each board's journal line is appended as soon as it
// finishes, before its outcome is shown, and the board is added to `count`.
// A board that fails does so alone. Gives the boards' states at the end, in
// the order of `ports`.
std::vector<BoardState> run_batch(const BatchPlan& plan, std::span<const std::string> ports, Journal& journal,
                                  bool in_place, RunCount& count);
