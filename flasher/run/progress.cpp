/*
 * Turns a session's progress calls into text on one output stream, in two forms: a terminal gets a
 * bar redrawn over itself, other output gets whole lines. A wait or a bar can leave the cursor in
 * the middle of a line, and two flags remember which. Steps and new waits therefore close both
 * before they print. Every bar update goes through one drawing function, which drops those that
 * would show nothing new or come too soon.
 */
#include "flasher/run/progress.hpp"

#include "flasher/text/console.hpp"
#include "flasher/text/screen_text.hpp"

#include <array>
#include <cstdio>

namespace esprom {
namespace {

constexpr int BAR_WIDTH = 30;
constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};
// Without a terminal, a plain line at each quarter.
constexpr int PLAIN_LINES = 4;
constexpr std::chrono::seconds SIGN_OF_LIFE{1};

// The average since the bar started, not the speed of the moment. Empty when no time has passed,
// which also avoids a division by zero.
std::string speed_text(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds <= 0.0) return "";
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f Kio/s", static_cast<double>(bytes) / 1024.0 / seconds);
    std::string speed = text.data();
    for (char& c : speed) {
        if (c == '.') c = ',';
    }
    return speed;
}

}  // namespace

std::string group_digits(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A space goes where a multiple of three digits is left: 1048576 gets one before its
        // second digit (six left) and its fifth (three left), giving 1 048 576.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ' ';
        grouped += digits[i];
    }
    return grouped;
}

std::string kib(std::uint64_t bytes) { return group_digits((bytes + 1023) / 1024) + " Kio"; }

void TextProgress::step(std::string_view line) {
    end_wait();
    leave_bar_line();
    out_ << (interactive_ ? wrap_to_width(line, standard_output_columns()) : std::string(line)) << '\n';
    out_.flush();
}

void TextProgress::begin_wait(std::string_view line) {
    end_wait();
    leave_bar_line();
    out_ << line;
    out_.flush();
    waiting_ = true;
    // Counts as a sign, so the first dot comes a second after the line at the earliest.
    last_sign_ = std::chrono::steady_clock::now();
}

void TextProgress::still_waiting() {
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_ || now - last_sign_ < SIGN_OF_LIFE) return;
    last_sign_ = now;
    out_ << '.';
    out_.flush();
}

void TextProgress::end_wait() {
    if (!waiting_) return;
    waiting_ = false;
    out_ << '\n';
    out_.flush();
}

void TextProgress::start_bar(std::uint64_t total) {
    total_ = total;
    last_shown_ = -1;
    started_ = std::chrono::steady_clock::now();
    // Set back by one interval so that the 0 % drawing just below is not held back as too soon.
    last_draw_ = started_ - REDRAW_INTERVAL;
    draw(0);
}

void TextProgress::advance_bar(std::uint64_t done) { draw(done); }

void TextProgress::finish_bar() {
    draw(total_);
    leave_bar_line();
    out_.flush();
}

// A line said while the bar is drawn in place goes below it; the bar is
// drawn again on the next line at its next change.
void TextProgress::leave_bar_line() {
    if (!bar_in_place_) return;
    bar_in_place_ = false;
    // No percentage equals -1, so the next drawing goes through even at an unchanged value.
    last_shown_ = -1;
    out_ << '\n';
}

void TextProgress::draw(std::uint64_t done) {
    const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    const auto now = std::chrono::steady_clock::now();
    std::string speed = done > 0 ? speed_text(done, now - started_) : "";
    if (interactive_) {
        // 100 % is exempt from the interval, or a fast finish could leave the bar short of its
        // end.
        if (percent == last_shown_ || (percent != 100 && now - last_draw_ < REDRAW_INTERVAL)) return;
        last_shown_ = percent;
        last_draw_ = now;
        const int filled = percent * BAR_WIDTH / 100;
        std::array<char, 16> number{};
        std::snprintf(number.data(), number.size(), "%3d %%", percent);
        std::string line = "  [" + std::string(static_cast<std::size_t>(filled), '#') +
                           std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '.') + "] " + number.data();
        // The speed where the line has room for it: a line longer than the
        // terminal would wrap, and its next drawing would start a line lower.
        const std::string with_speed = line + "  " + speed + "   ";
        const std::size_t columns = standard_output_columns();
        if (!speed.empty() && (columns == 0 || display_width(with_speed) < columns)) line = with_speed;
        out_ << '\r' << line;
        bar_in_place_ = true;
        out_.flush();
        return;
    }
    // Rounded down: 60 % gives 60 * 4 / 100 = 2, and the line shows the real 60 %, not 50 %.
    const int quarter = percent * PLAIN_LINES / 100;
    if (quarter == last_shown_ || (quarter == 0 && done > 0)) return;
    last_shown_ = quarter;
    out_ << "  " << percent << " %";
    if (!speed.empty()) out_ << " (" << speed << ")";
    out_ << '\n';
    out_.flush();
}

}  // namespace esprom
