/*
 * Composes the closing report as a list of lines and leaves their output to the caller.
 * summary_lines() sets out the figures of a LineSummary in a fixed order, with duration_text() for
 * the time and boards_per_hour() for the rate, and adds the boards to set aside only when there
 * are some.
 */
#include "line_summary.hpp"

#include "line_frame.hpp"

#include "flasher/run/progress.hpp"
#include "flasher/flash_error.hpp"

#include <cstdio>

namespace {

constexpr std::string_view FAILED_MARK = "❌ ";
constexpr std::string_view INDENT = "  ";

std::string two_digits(long long value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02lld", value);
    return text;
}

std::string count(std::size_t value) { return esprom::group_digits(value); }

}  // namespace

std::string duration_text(std::chrono::seconds duration) {
    // A negative duration counts as zero. 3725 s gives 1 h and 3725 / 60 % 60 = 2 min, shown as "1
    // h 02 min": the seconds are dropped once there is an hour.
    const long long total = duration.count() < 0 ? 0 : duration.count();
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (hours > 0) return std::to_string(hours) + " h " + two_digits(minutes) + " min";
    if (minutes > 0) return std::to_string(minutes) + " min " + two_digits(seconds) + " s";
    return std::to_string(seconds) + " s";
}

std::vector<std::string> summary_lines(const LineSummary& summary) {
    const BoardTotals& totals = summary.totals;
    std::vector<std::string> lines;
    lines.push_back("Durée : " + duration_text(summary.duration));
    lines.push_back("Cartes : " + count(totals.boards()) + " (flashées : " + count(totals.flashed) +
                    ", déjà à jour : " + count(totals.up_to_date) + ", échouées : " + count(totals.failed) + ")");
    std::string rate = "Cartes par heure : " + boards_per_hour(totals.succeeded(), summary.since_first_success);
    // Without a success the rate is "-", and there is no first board to count from.
    if (totals.succeeded() > 0) rate += " (depuis la première carte réussie)";
    lines.push_back(rate);
    if (!summary.set_aside.empty()) {
        lines.push_back("Cartes à mettre de côté ou à rebrancher :");
        for (const BoardToSetAside& board : summary.set_aside) {
            std::string reason = board.reason;
            // size() and erase() both count bytes, so the whole mark goes although its symbol
            // takes several; a reason without the mark stays as it is.
            if (reason.starts_with(FAILED_MARK)) reason.erase(0, FAILED_MARK.size());
            lines.push_back(std::string(INDENT) + esprom::in_quotes(board.port) + (board.mac.empty() ? "" : " (" + board.mac + ")") +
                            " : " + reason);
        }
    }
    lines.push_back("Cartes réussies en tout : " + count(totals.succeeded()) + " sur " + count(totals.boards()) + ".");
    lines.push_back("Journal : " + esprom::in_quotes(summary.journal_path));
    return lines;
}
