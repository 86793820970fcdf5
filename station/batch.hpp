// One batch: every board flashed at once, one thread and one session each.
#pragma once

#include "board_table.hpp"
#include "journal.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What every board of a batch gets.
struct BatchPlan {
    std::string_view choice;  // the menu answer, "1" or "2"
    std::array<JournalFile, JOURNAL_FILES> files;  // as checked before the batch; for the journal
};

// Flashes the boards on `ports` at once, each with the request of the plan,
// and shows them while they work (redrawn in place when `in_place`, plain
// lines otherwise). Each board's journal line is appended as soon as it
// finishes, before its outcome is shown. A board that fails does so alone.
// Gives the boards' states at the end, in the order of `ports`.
std::vector<BoardState> run_batch(const BatchPlan& plan, std::span<const std::string> ports, Journal& journal,
                                  bool in_place);
