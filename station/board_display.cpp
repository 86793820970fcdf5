#include "board_display.hpp"

#include "console_io.hpp"
#include "platform/terminal.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/progress.hpp"

#include <algorithm>

namespace {

constexpr std::size_t LIVE_WIDTH = 79;  // one column short of the usual 80: a full line never wraps
constexpr std::size_t MAC_WIDTH = 17;   // 94:b9:7e:5a:6e:58
constexpr std::string_view COLUMN_GAP = "  ";
constexpr std::size_t BAR_WIDTH = 20;
constexpr std::string_view CUT = "…";

constexpr std::string_view PREPARING = "préparation...";
constexpr std::string_view DONE = "terminé";
constexpr std::string_view FAILED = "échec : ";
constexpr std::string_view SUCCEEDED_MARK = "✅ ";
constexpr std::string_view FAILED_MARK = "❌ ";
constexpr std::string_view SUCCEEDED_TEXT = "téléversement terminé.";
constexpr std::string_view NO_MESSAGE = "échec du téléversement.";
constexpr std::string_view SUCCEEDED_COUNT = "Cartes réussies : ";

// VT sequences: the cursor up N lines, the whole line erased.
constexpr std::string_view CURSOR_UP = "\x1b[";
constexpr std::string_view CURSOR_UP_END = "A";
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";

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

std::string activity(const BoardState& board) {
    switch (board.outcome) {
    case BoardOutcome::succeeded: return std::string(DONE);
    case BoardOutcome::failed: return std::string(FAILED) + std::string(first_line(board.message));
    case BoardOutcome::running: break;
    }
    if (board.percent) return board.image + std::string(COLUMN_GAP) + bar(*board.percent);
    if (!board.step.empty()) return board.step;
    return std::string(PREPARING);
}

std::string kib(std::uint64_t bytes) { return esprom::group_digits((bytes + 1023) / 1024) + " Kio"; }

std::string board_name(const BoardState& board) {
    std::string name = esprom::in_quotes(board.port);
    if (!board.mac.empty()) name += " (" + board.mac + ")";
    return name;
}

}  // namespace

std::string live_line(const BoardState& board, std::size_t port_width, std::size_t width) {
    const std::string line =
        padded(esprom::safe_text(board.port), port_width) + std::string(COLUMN_GAP) + padded(board.mac, MAC_WIDTH) + std::string(COLUMN_GAP) + activity(board);
    return fitted(line, width);
}

std::string milestone_line(std::string_view port, const Milestone& milestone) {
    const std::string board = esprom::in_quotes(port) + " : ";
    switch (milestone.kind) {
    case Milestone::Kind::identified: return board + "ESP32 (adresse MAC " + milestone.mac + ")";
    case Milestone::Kind::writing: return board + "écriture de " + milestone.image + " (" + kib(milestone.bytes) + ")...";
    case Milestone::Kind::halfway: return board + milestone.image + " à 50 %";
    }
    return board;
}

std::string outcome_line(const BoardState& board) {
    if (board.outcome == BoardOutcome::succeeded) {
        return std::string(SUCCEEDED_MARK) + board_name(board) + " : " + std::string(SUCCEEDED_TEXT);
    }
    const std::string_view reason = first_line(board.message);
    return std::string(FAILED_MARK) + board_name(board) + " : " + std::string(reason.empty() ? NO_MESSAGE : reason);
}

std::string count_line(std::size_t succeeded, std::size_t total) {
    return std::string(SUCCEEDED_COUNT) + esprom::group_digits(succeeded) + " sur " + esprom::group_digits(total) + ".";
}

std::string_view first_line(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

void draw_in_place(std::span<const BoardState> boards, bool drawn_before) {
    std::size_t port_width = 0;
    for (const BoardState& board : boards) port_width = std::max(port_width, characters(esprom::safe_text(board.port)));
    std::string frame;
    if (drawn_before) frame += std::string(CURSOR_UP) + std::to_string(boards.size()) + std::string(CURSOR_UP_END);
    for (const BoardState& board : boards) frame += std::string(ERASE_LINE) + live_line(board, port_width, LIVE_WIDTH) + "\n";
    // One write per frame: the lines never show half drawn.
    console_write(frame);
}

void write_milestones(std::span<const BoardState> boards) {
    for (const BoardState& board : boards) {
        for (const Milestone& milestone : board.milestones) write_line(milestone_line(board.port, milestone));
    }
}
