#include "board_display.hpp"

#include "console_io.hpp"
#include "failure_text.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"

#include "flasher/run/board_memory.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/run/progress.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace {

constexpr std::size_t MAC_WIDTH = 17;   // 94:b9:7e:5a:6e:58
constexpr std::string_view COLUMN_GAP = "  ";
constexpr std::size_t BAR_WIDTH = 20;
// What a board's line keeps room for after its port and MAC address: the
// longest file name of a plan, a gap and the bar with its figure.
constexpr std::size_t ACTIVITY_ROOM = 14 + 2 + BAR_WIDTH + 3 + 5;
// A long port name is shortened in its middle down to this, never shorter.
constexpr std::size_t SHORTEST_PORT = 10;
constexpr std::string_view CUT = "…";

constexpr std::string_view PREPARING = "préparation...";
constexpr std::string_view DONE = "terminé";
// After DONE, for a board that needs the user's hand to run its program.
constexpr std::string_view DONE_PRESS_RESET = ", appuyez sur EN/RESET";
constexpr std::string_view DONE_BOOT_HELD = ", relâchez BOOT puis appuyez sur EN/RESET";
constexpr std::string_view FAILED = "échec : ";
constexpr std::string_view SUCCEEDED_MARK = "✅ ";
constexpr std::string_view FAILED_MARK = "❌ ";
constexpr std::string_view SUCCEEDED_TEXT = "téléversement terminé.";
constexpr std::string_view NO_MESSAGE = "échec du téléversement.";
constexpr std::string_view SUCCEEDED_COUNT = "Cartes réussies : ";
constexpr std::string_view NOTHING_PLUGGED = "rien de branché";
constexpr std::string_view NOTHING_PLUGGED_TEXT = "rien n'est branché sur ce port.";


bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text, not bytes.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// `text` cut to `width` characters, its end marked when cut.
std::string fitted(std::string_view text, std::size_t width) {
    if (characters(text) <= width) return std::string(text);
    std::size_t kept = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if (!is_continuation(text[at]) && kept++ == width - 1) break;
    }
    return std::string(text.substr(0, at)) + std::string(CUT);
}

// The start of UTF-8 `text` holding `count` characters.
std::size_t bytes_of_first(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t kept = 0; at < text.size(); ++at) {
        if (!is_continuation(text[at]) && kept++ == count) break;
    }
    return at;
}

// `text` shortened in its middle to `width` characters: its start and its
// end, where port names differ (/dev/serial/by-id/usb-…-if00-port0).
std::string middle_cut(std::string_view text, std::size_t width) {
    const std::size_t length = characters(text);
    if (length <= width || width < 3) return std::string(text);
    const std::size_t tail = (width - 1) / 2;
    const std::size_t head = width - 1 - tail;
    return std::string(text.substr(0, bytes_of_first(text, head))) + std::string(CUT) +
           std::string(text.substr(bytes_of_first(text, length - tail)));
}

std::string padded(std::string_view text, std::size_t width) {
    std::string line(text);
    const std::size_t length = characters(text);
    if (length < width) line.append(width - length, ' ');
    return line;
}

std::string bar(int percent) {
    const auto filled = static_cast<std::size_t>(std::clamp(percent, 0, 100)) * BAR_WIDTH / 100;
    std::string text = "[";
    text.append(filled, '#');
    text.append(BAR_WIDTH - filled, '.');
    text += "] ";
    text += std::to_string(percent);
    text += " %";
    return text;
}

// What a flashed board still needs from the user's hand, if anything.
std::string_view restart_hint(const BoardState& board) {
    if (board.restart == esprom::RestartOutcome::not_restarted) return DONE_PRESS_RESET;
    if (board.restart == esprom::RestartOutcome::in_loader) return DONE_BOOT_HELD;
    return {};
}

// The sentence that tells it.
std::string restart_advice(const BoardState& board) {
    if (board.restart == esprom::RestartOutcome::not_restarted) return " " + esprom::PRESS_RESET_TO_START;
    if (board.restart == esprom::RestartOutcome::in_loader) return " " + esprom::BOOT_STILL_HELD;
    return {};
}

// A step or a reason on the board's own line, which starts with its port:
// the port not named again ("La carte ne répond pas sur « COM3 »." reads
// "La carte ne répond pas.", "Le port série « COM3 » n'existe pas" reads
// "Le port série n'existe pas"), so that the start of the reason shows.
std::string without_port(std::string_view text, std::string_view port) {
    std::string line(text);
    const std::string quoted = esprom::in_quotes(port);
    for (const std::string& named : {" sur " + quoted, " " + quoted}) {
        for (std::size_t at; (at = line.find(named)) != std::string::npos;) line.erase(at, named.size());
    }
    return line;
}

// What the board is doing, in `room` characters when it can: the bar keeps
// its figure, without the file's name when the name does not fit too.
std::string activity(const BoardState& board, std::size_t room) {
    switch (board.outcome) {
    case BoardOutcome::succeeded: return std::string(DONE) + std::string(restart_hint(board));
    case BoardOutcome::failed: return std::string(FAILED) + without_port(first_line(board.message), board.port);
    case BoardOutcome::absent: return std::string(NOTHING_PLUGGED);
    case BoardOutcome::running: break;
    }
    if (board.percent) {
        const std::string named = board.image + std::string(COLUMN_GAP) + bar(*board.percent);
        return characters(named) <= room ? named : bar(*board.percent);
    }
    if (!board.step.empty()) return without_port(board.step, board.port);
    return std::string(PREPARING);
}

std::string board_name(const BoardState& board) {
    std::string name = esprom::in_quotes(board.port);
    if (!board.mac.empty()) name += " (" + (board.facts.model.empty() ? "" : board.facts.model + ", ") + board.mac + ")";
    return name;
}

}  // namespace

std::string live_line(const BoardState& board, std::size_t port_width, std::size_t width) {
    const std::string start = padded(middle_cut(esprom::safe_text(board.port), port_width), port_width) + std::string(COLUMN_GAP) +
                              padded(board.mac, MAC_WIDTH) + std::string(COLUMN_GAP);
    const std::size_t used = characters(start);
    const std::size_t room = width > used ? width - used : 0;
    // The chip's model where the line has room for it beside the activity.
    if (!board.facts.model.empty()) {
        const std::string with_model = start + board.facts.model + std::string(COLUMN_GAP) +
                                       activity(board, std::numeric_limits<std::size_t>::max());
        if (characters(with_model) <= width) return with_model;
    }
    return fitted(start + activity(board, room), width);
}

std::size_t port_column(std::span<const BoardState> boards, std::size_t width) {
    std::size_t longest = 0;
    for (const BoardState& board : boards) longest = std::max(longest, characters(esprom::safe_text(board.port)));
    const std::size_t taken = 2 * COLUMN_GAP.size() + MAC_WIDTH + ACTIVITY_ROOM;
    const std::size_t room = width > taken ? width - taken : 0;
    return std::min(longest, std::max(room, SHORTEST_PORT));
}

std::string milestone_line(std::string_view port, const Milestone& milestone) {
    const std::string board = esprom::in_quotes(port) + " : ";
    switch (milestone.kind) {
    case Milestone::Kind::identified:
        return board + (milestone.model.empty() ? "ESP32" : milestone.model) + " (adresse MAC " + milestone.mac + ")";
    case Milestone::Kind::writing:
        return board + "écriture de " + milestone.image + " (" + esprom::kib(milestone.bytes) + ")...";
    case Milestone::Kind::halfway: return board + milestone.image + " à 50 %";
    }
    return board;
}

std::string outcome_line(const BoardState& board) {
    if (board.outcome == BoardOutcome::absent) return board_name(board) + " : " + std::string(NOTHING_PLUGGED_TEXT);
    if (board.outcome == BoardOutcome::succeeded) {
        return std::string(SUCCEEDED_MARK) + board_name(board) + " : " + std::string(SUCCEEDED_TEXT) + restart_advice(board);
    }
    const std::string reason = failure_summary(board.message);
    return std::string(FAILED_MARK) + board_name(board) + " : " + (reason.empty() ? std::string(NO_MESSAGE) : reason);
}

std::string count_line(std::size_t succeeded, std::size_t total) {
    return std::string(SUCCEEDED_COUNT) + esprom::group_digits(succeeded) + " sur " + esprom::group_digits(total) + ".";
}

std::string_view first_line(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

void draw_in_place(std::span<const BoardState> boards, bool drawn_before, std::size_t columns) {
    // One column short of the terminal's: a full line never wraps.
    const std::size_t width = columns > 1 ? columns - 1 : columns;
    const std::size_t port_width = port_column(boards, width);
    std::vector<std::string> lines;
    for (const BoardState& board : boards) lines.push_back(live_line(board, port_width, width));
    redraw_lines(lines, drawn_before ? lines.size() : 0, width);
}

void write_milestones(std::span<const BoardState> boards) {
    for (const BoardState& board : boards) {
        for (const Milestone& milestone : board.milestones) write_line(milestone_line(board.port, milestone));
    }
}
