/*
 * Turns the line's figures into the text of its screen block: the counts, the key help and the
 * boards' lines. The functions keep no state and write nothing themselves. fitted_frame() takes
 * the top lines and the boards already composed, and decides which boards get a row and which are
 * only counted in a fold, so that the total stays within the terminal.
 */
#include "line_frame.hpp"

#include "flasher/run/progress.hpp"

#include <algorithm>

namespace {

constexpr std::string_view GAP = "   ";
constexpr double SECONDS_PER_HOUR = 3600;
// A first board succeeded within a second of its plugging would make no rate.
constexpr std::chrono::seconds SHORTEST_SPAN{1};

std::string count(std::size_t value) { return esprom::group_digits(value); }

std::string finished_fold(std::size_t folded) {
    return "… " + count(folded) + (folded == 1 ? " carte terminée à débrancher" : " cartes terminées à débrancher");
}

std::string running_fold(std::size_t folded) {
    return "… et " + count(folded) + (folded == 1 ? " autre carte en cours" : " autres cartes en cours");
}

}  // namespace

LineKey line_key(char typed) {
    switch (typed) {
    case 'f':
    case 'F': return LineKey::finish;
    case 'p':
    case 'P': return LineKey::pause;
    default: return LineKey::none;
    }
}

std::string keys_line(Intake intake, std::size_t waiting) {
    switch (intake) {
    case Intake::taking:
        return "F : finir après les cartes en cours" + std::string(GAP) + "P : pause" + std::string(GAP) +
               "Ctrl+C : arrêt immédiat";
    case Intake::paused:
        return "En pause (" + count(waiting) + " en attente)" + std::string(GAP) + "P : reprendre" + std::string(GAP) +
               "F : finir" + std::string(GAP) + "Ctrl+C : arrêter";
    case Intake::finishing:
        return "Fin demandée : fin après les cartes en cours" + std::string(GAP) + "Ctrl+C : arrêter";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so a
    // compiler can warn when an enumerator is added without its text.
    return {};
}

std::string boards_per_hour(std::size_t succeeded, std::optional<std::chrono::seconds> since_first_success) {
    if (succeeded == 0 || !since_first_success) return "-";
    // 3 boards in 190 s give 3 * 3600 / 190 = 56.8, shown as 57. A span of 0 s counts as 1 s,
    // which keeps the division below from dividing by zero.
    const std::chrono::seconds span = std::max(*since_first_success, SHORTEST_SPAN);
    const double rate = static_cast<double>(succeeded) * SECONDS_PER_HOUR / static_cast<double>(span.count());
    return esprom::group_digits(static_cast<std::uint64_t>(rate + 0.5));
}

std::string board_counts_line(const BoardTotals& totals, std::size_t running, const std::string& per_hour) {
    return "Flashées : " + count(totals.flashed) + std::string(GAP) + "À jour : " + count(totals.up_to_date) +
           std::string(GAP) + "Échouées : " + count(totals.failed) + std::string(GAP) + "En cours : " + count(running) +
           std::string(GAP) + "Par heure : " + per_hour;
}

std::vector<std::string> fitted_frame(std::vector<std::string> top, std::span<const FrameBoard> boards, std::size_t rows) {
    std::vector<std::string> lines = std::move(top);
    // The test keeps the unsigned rows - 1 from wrapping round when rows is 0; a terminal of 0 or
    // 1 rows still gets one line.
    const std::size_t most = rows > 1 ? rows - 1 : 1;
    // The top goes before the boards: with 4 rows and 5 top lines, the first 3 stay and no board
    // shows.
    if (lines.size() > most) lines.resize(most);
    const std::size_t room = most - lines.size();
    if (boards.size() <= room) {
        for (const FrameBoard& board : boards) lines.push_back(board.line);
        return lines;
    }
    if (room == 0) return lines;
    const auto running = static_cast<std::size_t>(std::count_if(boards.begin(), boards.end(), [](const FrameBoard& board) {
        return !board.finished;
    }));
    const std::size_t finished = boards.size() - running;
    // One line for the finished boards' fold (there are some: the boards do not fit).
    const std::size_t beside_fold = room - 1;
    if (finished > 0 && running <= beside_fold) {
        // The boards under way, and the finished ones most lately plugged.
        std::size_t to_fold = finished - (beside_fold - running);
        // More boards than room means that at least 2 fold here. With room 6, 2 boards under way
        // and 6 finished, 5 rows remain beside the fold, 3 of them for finished boards, so 6 - 3 =
        // 3 fold.
        lines.push_back(finished_fold(to_fold));
        for (const FrameBoard& board : boards) {
            // The first finished boards met are the ones skipped, so `boards` must come oldest
            // first.
            if (board.finished && to_fold > 0) {
                --to_fold;
                continue;
            }
            lines.push_back(board.line);
        }
        return lines;
    }
    // More boards under way than rows: each fold takes a line.
    const std::size_t folds = finished > 0 ? 2 : 1;
    // Only a single row with both kinds of boards gets here: it goes to the count of those under
    // way.
    if (room < folds) {
        lines.push_back(running_fold(running));
        return lines;
    }
    if (finished > 0) lines.push_back(finished_fold(finished));
    std::size_t shown = room - folds;
    for (const FrameBoard& board : boards) {
        if (board.finished || shown == 0) continue;
        lines.push_back(board.line);
        --shown;
    }
    // Every row left by the folds is filled by now, and at least 2 boards remain. With room 4, 5
    // under way and 2 finished, two folds leave 2 rows, and 5 - 2 = 3 are counted here.
    lines.push_back(running_fold(running - (room - folds)));
    return lines;
}
