// What the station shows of the boards of a batch: while they work, one line
// per board redrawn in place on a terminal, or a few plain lines per board
// otherwise; at the end, each board's outcome and the count.
#pragma once

#include "board_table.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Below this many columns, the boards are told in plain lines, not redrawn.
inline constexpr std::size_t NARROWEST_REDRAW = 60;

// The board's line while the batch works, at most `width` characters: its
// port (padded to `port_width`, a longer one shortened in its middle), its MAC
// address once known, then what it is doing, its bar, or its outcome; only
// that last part is cut, at its end, when the line is still too long.
std::string live_line(const BoardState& board, std::size_t port_width, std::size_t width);

// The width of the port column for lines of `width` characters: the longest
// port, shortened when the MAC address and the bar would not fit beside it.
std::size_t port_column(std::span<const BoardState> boards, std::size_t width);

// A plain line for a milestone of the board on `port`.
std::string milestone_line(std::string_view port, const Milestone& milestone);

// The board's outcome after the batch: ✅ or ❌, its port, its MAC address when
// known, and for a failure the first line of the flasher's message and the
// state of the board's memory (failure_text.hpp).
std::string outcome_line(const BoardState& board);

// "Cartes réussies : 3 sur 4."
std::string count_line(std::size_t succeeded, std::size_t total);

// The first line of a message.
std::string_view first_line(std::string_view message);

// Draws the boards' lines for a terminal `columns` wide; with `drawn_before`,
// over the ones drawn last time.
void draw_in_place(std::span<const BoardState> boards, bool drawn_before, std::size_t columns);

// Writes the milestones the boards handed over, board after board.
void write_milestones(std::span<const BoardState> boards);
