/*
 * Turns a session's reports into changes of one board's entry in the shared table, each applied
 * under the table's lock. Texts and the percentage replace the previous ones, while milestones
 * pile up until the display takes them. The bar's own counters stay outside that lock, so the
 * reports must come from one thread.
 */
#include "board_progress.hpp"

#include <string>

namespace {

constexpr int FULL = 100;
constexpr int HALFWAY = 50;
// A write this long or longer is told halfway too: it takes a few seconds.
constexpr std::uint64_t LONG_WRITE = 128 * 1024;

// A line of spaces gives an empty view; other leading characters, tabs included, are kept.
std::string_view without_indentation(std::string_view line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string_view::npos ? std::string_view{} : line.substr(first);
}

}  // namespace

void BoardProgress::step(std::string_view line) {
    table_.change(index_, [&](BoardState& board) {
        board.step = without_indentation(line);
        board.percent.reset();
    });
}

void BoardProgress::identified(std::string_view mac) {
    table_.change(index_, [&](BoardState& board) {
        board.mac = mac;
        // The model comes from the facts recorded so far, so it is empty unless described was
        // called first.
        board.milestones.push_back(
            {.kind = Milestone::Kind::identified, .mac = board.mac, .model = board.facts.model, .image = {}, .bytes = 0});
    });
}

void BoardProgress::described(const esprom::BoardSummary& facts) {
    table_.change(index_, [&](BoardState& board) { board.facts = facts; });
}

void BoardProgress::image(std::string_view name) {
    table_.change(index_, [&](BoardState& board) { board.image = name; });
}

void BoardProgress::restarted(esprom::RestartOutcome outcome) {
    table_.change(index_, [&](BoardState& board) { board.restart = outcome; });
}

void BoardProgress::begin_wait(std::string_view line) { step(line); }

void BoardProgress::start_bar(std::uint64_t total) {
    total_ = total;
    shown_percent_ = 0;
    // Short writes are over before a halfway line would mean anything.
    halfway_told_ = total < LONG_WRITE;
    table_.change(index_, [&](BoardState& board) {
        board.percent = 0;
        board.milestones.push_back({.kind = Milestone::Kind::writing, .mac = {}, .model = {}, .image = board.image, .bytes = total});
    });
}

void BoardProgress::advance_bar(std::uint64_t done) {
    // Nothing to write counts as full, which also avoids dividing by zero. The result is rounded
    // down: 131071 of 262144 bytes gives 49, one byte more gives 50.
    show_percent(total_ == 0 ? FULL : static_cast<int>(done * FULL / total_));
}

void BoardProgress::finish_bar() { show_percent(FULL); }

void BoardProgress::show_percent(int percent) {
    // The table is only touched when the figure changes, not at every block.
    if (percent == shown_percent_) return;
    shown_percent_ = percent;
    // Any figure from 50 up will do, so a jump from 45 to 60 still adds the milestone, once per
    // bar.
    const bool halfway = !halfway_told_ && percent >= HALFWAY;
    halfway_told_ = halfway_told_ || halfway;
    table_.change(index_, [&](BoardState& board) {
        board.percent = percent;
        if (halfway) board.milestones.push_back({.kind = Milestone::Kind::halfway, .mac = {}, .model = {}, .image = board.image, .bytes = 0});
    });
}
