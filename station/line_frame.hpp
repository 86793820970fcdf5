// The continuous line's screen block as plain functions of its figures: the
// counts of boards, the keys the operator can press, and the boards' lines
// folded so that the block never takes more rows than the terminal has.
#pragma once

#include "board_tally.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What a key typed during the line asks for.
enum class LineKey {
    none,
    finish,  // F: no new board taken; the line ends once those under way are done
    pause,   // P: new boards not taken (or taken again)
};
LineKey line_key(char typed);

// Whether the line takes the boards plugged in.
enum class Intake {
    taking,
    paused,     // the boards plugged meanwhile wait, taken on resuming
    finishing,  // none taken any more; the line ends after those under way
};

// The line under the counts: what each key does now. `waiting`: the boards
// plugged during the pause.
std::string keys_line(Intake intake, std::size_t waiting);

// Boards per hour from the first success: the boards succeeded over the time
// since the first of them was plugged in; "-" before any.
std::string boards_per_hour(std::size_t succeeded, std::optional<std::chrono::seconds> since_first_success);

// "Flashées : 3   À jour : 1   Échouées : 1   En cours : 2   Par heure : 57"
std::string board_counts_line(const BoardTotals& totals, std::size_t running, const std::string& per_hour);

// A board's line on the screen, and whether the board is done (its line
// stays until it is unplugged).
struct FrameBoard {
    std::string line;
    bool finished = false;
};

// The block's lines for a terminal of `rows` rows: `top` (the counts, the
// keys, the last failures) whole, then the boards, at most rows - 1 lines in
// all (the cursor waits on the next). When the boards do not fit, the oldest
// finished ones fold into "… N cartes terminées à débrancher", then the
// boards under way past the room into "… et N autres cartes en cours".
std::vector<std::string> fitted_frame(std::vector<std::string> top, std::span<const FrameBoard> boards, std::size_t rows);
