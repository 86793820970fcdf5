// The continuous line: each board flashed the moment it is plugged in, in
// parallel with those under way, no Enter between boards. Each board has its
// line on the screen from its plugging to its unplugging; the counts, the
// boards per hour and the last failures stay above them.
#pragma once

#include "batch.hpp"
#include "board_tally.hpp"
#include "journal.hpp"
#include "line_text.hpp"
#include "platform/port_events.hpp"
#include "platform/serial_ports.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What the line did, for its end and for the tests.
struct LineReport {
    // Boards, not pluggings: `succeeded` and `failed` as in `totals`.
    LineCounts counts;
    BoardTotals totals;
    std::vector<BoardToSetAside> set_aside;
    std::chrono::seconds duration{};
    std::optional<std::chrono::seconds> since_first_success;
    // Each board's last words, "« port » (MAC) : text", in the order they
    // came: the last LINES_KEPT of them (a line runs for days).
    static constexpr std::size_t LINES_KEPT = 100;
    std::vector<std::string> board_lines;
    // The new ports not of a confirmed kind, each listed once and left
    // untouched: the first LINES_KEPT of them.
    std::vector<std::string> untouched;
    // The boards whose journal line could not be written, "« port » (MAC)":
    // the first LINES_KEPT of them, and how many in all; whether another
    // program held the journal's lock when lines were given up.
    std::vector<std::string> unrecorded;
    std::size_t unrecorded_count = 0;
    bool journal_held = false;
};

// Runs the line: the ports of `confirmed` (the user agreed to their kinds of
// adapter) and every port of those kinds that appears later are flashed at
// once, each as soon as it is seen; any other new port is listed once,
// untouched. Each board's journal line is appended as soon as it is known.
// Ctrl+C ends it: the boards under way are restarted and journaled
// "interrompu". Returns only when `events` closes (a test's or a demo's
// source), once the boards under way have finished. Throws std::system_error
// when the line cannot start (no thread for its screen or its journal).
LineReport run_line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events);
// The same, each board also counted in `whole_run` as soon as its outcome is
// known (an interrupted board too), so that the run's totals can be said on
// Ctrl+C.
LineReport run_line(const BatchPlan& plan, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events,
                    RunCount& whole_run);

// Waits for the first ports that look like boards (their description holds a
// marker) to appear; nothing when `events` closes first.
std::vector<PortInfo> wait_for_first_boards(PortEvents& events);
