#include "station_dialogue.hpp"

#include "batch.hpp"
#include "board_display.hpp"
#include "continuous_line.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "image_files.hpp"
#include "journal.hpp"
#include "line_summary.hpp"
#include "platform/port_identity.hpp"
#include "platform/serial_ports.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"
#include "port_detection.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/run/interruption.hpp"
#include "flasher/text/safe_text.hpp"
#include "flasher/files/images.hpp"
#include "flasher/run/progress.hpp"
#include "flasher/run/request.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view TITLE = "Station de flashage ESP32 : toutes les cartes branchées sont flashées en même temps.";
// With ports on the command line, only those are.
constexpr std::string_view TITLE_FOR_PORTS = "Station de flashage ESP32 : les cartes des ports indiqués sont flashées en même temps.";
constexpr std::string_view SEARCHING = "Recherche des cartes ESP32...";
constexpr std::string_view NO_BOARD = "❌ Aucune carte détectée : aucun adaptateur USB série n'est branché.";
constexpr std::string_view PORTS_FOUND = "Ports trouvés :";
constexpr std::string_view PORT_INDENT = "  ";
constexpr std::string_view EACH_PORT_RESET =
    "Chacun va être redémarré puis flashé : débranchez ce qui n'est pas une carte à flasher (imprimante 3D, GPS, "
    "Arduino...).";
constexpr std::string_view FLASH_THEM_PROMPT =
    "Appuyez sur Entrée pour les flasher, C pour flasher aussi chaque carte dès qu'elle sera branchée (0 pour arrêter) : ";
constexpr std::string_view CONTINUOUS_PROMPT =
    "Appuyez sur Entrée pour les flasher, puis chaque carte dès qu'elle sera branchée (0 pour arrêter) : ";
constexpr std::string_view CONTINUOUS_ANSWER = "c";
constexpr std::string_view FIRST_BOARD = "Branchez une première carte : ses ports seront montrés avant d'être flashés.";
constexpr std::string_view NEW_PORT = " (nouveau)";
constexpr std::string_view BATCH = "Lot ";
constexpr std::string_view UPLOADING = "Téléversement en cours...";
constexpr std::string_view REFUSED = "❌ Échec du téléversement :";
constexpr std::string_view NO_BOARD_TOUCHED = "Aucune carte n'a été modifiée.";
constexpr std::string_view JOURNAL_NOT_WRITTEN = "❌ Le journal n'a pas reçu la ligne de ";
constexpr std::string_view JOURNAL_ADVICE =
    " : le fichier est peut-être ouvert dans un tableur, ou le disque est plein, ou la taille des fichiers est limitée par le système.";
constexpr std::string_view JOURNAL_REFUSED = "❌ Impossible d'écrire le journal ";
constexpr std::string_view NEXT_PROMPT = "Branchez les cartes suivantes puis appuyez sur Entrée (0 pour terminer) : ";
constexpr std::string_view PLUG_PROMPT = "Branchez les cartes puis appuyez sur Entrée (0 pour terminer) : ";
constexpr std::string_view FINISH_ANSWER = "0";
constexpr std::string_view TOTAL = "Cartes réussies en tout : ";
constexpr std::string_view JOURNAL = "Journal : ";
constexpr std::string_view LINE_REFUSED =
    "❌ Le système n'a pas donné de quoi lancer la ligne (trop de tâches en cours, ou plus assez de mémoire) : fermez "
    "d'autres programmes, puis relancez celui-ci.";
constexpr std::string_view CLOSING_PROMPT = "Appuyez sur Entrée pour terminer...";
constexpr std::string_view LIST_SEPARATOR = ", ";

constexpr int SUCCESS_STATUS = 0;
constexpr int FAILURE_STATUS = 1;

// The boards of the whole run.
struct Tally {
    RunCount count;
    bool journal_complete = true;
};

// The run's totals and where its journal is: said at its end, Ctrl+C included.
void write_totals(const Tally& tally, const Journal& journal) {
    write_line(std::string(TOTAL) + esprom::group_digits(tally.count.succeeded) + " sur " +
               esprom::group_digits(tally.count.boards) + ".");
    write_line(std::string(JOURNAL) + esprom::in_quotes(journal.path()));
}

[[noreturn]] void stop_with_pause(int status) {
    write_empty_line();
    prompt(CLOSING_PROMPT);
    end_process(status);
}

std::unique_ptr<Journal> open_journal() {
    const std::string path = resource_path(JOURNAL_FILE);
    try {
        return std::make_unique<Journal>(path);
    } catch (const std::exception& error) {
        write_empty_line();
        write_line(std::string(JOURNAL_REFUSED) + esprom::in_quotes(path) + " : " + error.what());
        stop_with_pause(FAILURE_STATUS);
    }
}

// The ports, each once, in their order: two names for one port (a link to
// it, another case on Windows) are one board.
std::vector<std::string> distinct(std::span<const std::string> ports) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const std::string& port : ports) {
        if (seen.insert(port_identity(port)).second) kept.push_back(port);
    }
    return kept;
}

// Every listed port whose description holds a marker; none when the listing fails.
std::vector<PortInfo> detect_boards() {
    std::vector<PortInfo> listed;
    try {
        listed = list_serial_ports();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<PortInfo> ports;
    for (const PortInfo& port : listed) {
        if (!port.device.empty() && holds_marker(port.description)) ports.push_back(port);
    }
    // Two names for one port (a link to it) are one board.
    std::vector<PortInfo> kept;
    std::set<std::string> seen;
    for (const PortInfo& port : ports) {
        if (seen.insert(port_identity(port.device)).second) kept.push_back(port);
    }
    return kept;
}

std::vector<std::string> devices_of(std::span<const PortInfo> ports) {
    std::vector<std::string> devices;
    for (const PortInfo& port : ports) devices.push_back(port.device);
    return devices;
}

std::vector<esprom::Image> checked_images(std::string_view choice, const std::string& port);

enum class Confirmation { stop, batches, continuous };

// Every port detected is reset and sent sync bytes: a printer or a GPS on
// the same computer would be too. Before the first batch, the user sees
// which ports and their adapters, and says go (Entrée), go on with each board
// as it is plugged in (C), or stop (0, or the end of input).
Confirmation detected_ports_confirmed(std::span<const PortInfo> ports, bool continuous) {
    write_line(PORTS_FOUND);
    for (const PortInfo& port : ports) {
        write_line(std::string(PORT_INDENT) + esprom::in_quotes(port.device) + " : " + esprom::safe_text(port.description));
    }
    write_line(EACH_PORT_RESET);
    discard_typed_ahead();
    console_write(shaped_for_screen(continuous ? CONTINUOUS_PROMPT : FLASH_THEM_PROMPT));
    const std::optional<std::string> answer = console_read_line();
    write_empty_line();
    if (!answer || trim(*answer) == FINISH_ANSWER) return Confirmation::stop;
    if (continuous || to_lower_ascii(trim(*answer)) == CONTINUOUS_ANSWER) return Confirmation::continuous;
    return Confirmation::batches;
}

// The continuous line on the ports confirmed and every later one of their kinds.
int run_continuous(std::string_view choice, std::span<const PortInfo> confirmed, Journal& journal, PortEvents& events,
                   RunCount& whole_run) {
    const BatchPlan plan{.choice = choice, .images = checked_images(choice, confirmed.front().device)};
    for (const esprom::Image& image : plan.images) {
        for (const std::string& warning : image.warnings) write_line(warning);
    }
    LineReport report;
    try {
        report = run_line(plan, confirmed, journal, events, whole_run);
    } catch (const std::system_error&) {
        write_empty_line();
        write_line(LINE_REFUSED);
        return FAILURE_STATUS;
    }
    write_empty_line();
    const LineSummary summary{.duration = report.duration,
                              .totals = report.totals,
                              .since_first_success = report.since_first_success,
                              .set_aside = report.set_aside,
                              .journal_path = journal.path()};
    for (const std::string& line : summary_lines(summary)) write_line(line);
    if (report.unrecorded_count > 0) {
        write_line(unrecorded_text(report.unrecorded, report.unrecorded_count, journal.path(), report.journal_held));
    }
    // The window stays open until the summary is read, as after a batch
    // started from a double-click; a key typed during the line does not close it.
    write_empty_line();
    discard_typed_ahead();
    prompt(CLOSING_PROMPT);
    if (report.unrecorded_count > 0) return FAILURE_STATUS;
    return report.totals.failed == 0 && report.totals.succeeded() > 0 ? SUCCESS_STATUS : FAILURE_STATUS;
}

// The ports in quotes; those not in `known` (when given) marked as new.
std::string quoted_list(std::span<const std::string> ports, std::span<const std::string> known = {}) {
    std::string list;
    for (const std::string& port : ports) {
        if (!list.empty()) list += LIST_SEPARATOR;
        list += esprom::in_quotes(port);
        if (!known.empty() && std::find(known.begin(), known.end(), port) == known.end()) list += NEW_PORT;
    }
    return list;
}

// Reads, hashes and checks the plan's files once for the whole batch, as the
// flasher will for each board. A refusal is the same for every board: it is
// said once and ends the run, no board touched.
std::vector<esprom::Image> checked_images(std::string_view choice, const std::string& port) {
    try {
        const esprom::FlashPlan request = esprom::parse_request(flash_request(choice, port));
        return esprom::prepare_images(request.images);
    } catch (const std::exception& error) {
        write_empty_line();
        write_line(REFUSED);
        write_line(error.what());
        write_line(NO_BOARD_TOUCHED);
        stop_with_pause(FAILURE_STATUS);
    }
}

// `known`: the ports the user agreed to before the first batch (none when
// they were given on the command line); the others are named as new.
void run_one_batch(std::string_view choice, std::span<const std::string> ports, std::span<const std::string> known,
                   std::size_t number, Journal& journal, Tally& tally) {
    write_line(std::string(BATCH) + std::to_string(number) + " : " + quoted_list(ports, known));
    BatchPlan plan{.choice = choice, .images = checked_images(choice, ports.front())};
    for (const esprom::Image& image : plan.images) {
        for (const std::string& warning : image.warnings) write_line(warning);
    }
    write_empty_line();
    write_line(UPLOADING);
    write_empty_line();

    pause_console_selection();
    // A narrow terminal gets plain lines: a board's line there would hide its bar.
    const bool wide_enough = terminal_columns().value_or(NARROWEST_REDRAW) >= NARROWEST_REDRAW;
    const bool in_place = wide_enough && begin_redraw();
    hide_typed_keys();
    const std::vector<BoardState> boards = run_batch(plan, ports, journal, in_place, tally.count);
    restore_typed_keys();
    end_redraw();
    resume_console_selection();

    write_empty_line();
    std::size_t succeeded = 0;
    std::size_t counted = 0;  // the ports where a board was
    std::vector<std::string> not_journaled;
    for (const BoardState& board : boards) {
        write_line(outcome_line(board));
        if (board.outcome == BoardOutcome::succeeded) ++succeeded;
        if (board.outcome != BoardOutcome::absent) ++counted;
        if (!board.journal_written) not_journaled.push_back(board.port);
    }
    write_line(count_line(succeeded, counted));
    if (!not_journaled.empty()) {
        write_line(std::string(JOURNAL_NOT_WRITTEN) + quoted_list(not_journaled) + " (" + esprom::in_quotes(journal.path()) +
                   ")" + std::string(JOURNAL_ADVICE));
        tally.journal_complete = false;
    }
}

// Whether the user wants another batch: anything but 0, or the end of input.
// After a search that found no board, the boards to plug in are the first ones.
bool another_batch_wanted(bool boards_found) {
    write_empty_line();
    // An Enter pressed while the boards were being flashed must not start the
    // next batch before the outcome is read and the boards changed.
    discard_typed_ahead();
    console_write(shaped_for_screen(boards_found ? NEXT_PROMPT : PLUG_PROMPT));
    const std::optional<std::string> answer = console_read_line();
    return answer && trim(*answer) != FINISH_ANSWER;
}

}  // namespace

int run_station(std::span<const std::string> ports, bool continuous) {
    write_line(ports.empty() ? TITLE : TITLE_FOR_PORTS);
    const std::string_view choice = ask_plan();
    check_files(plan_files(choice));
    const std::unique_ptr<Journal> journal = open_journal();

    const std::vector<std::string> given = distinct(ports);
    Tally tally;
    // Interrupted: the totals and the journal's path all the same, after the
    // batch's boards are said (the steps registered last run first).
    const esprom::InterruptionStep tell_totals([&](esprom::Interruption& interruption) {
        if (!interruption.told) write_empty_line();
        write_empty_line();
        write_totals(tally, *journal);
        interruption.told = true;
    });
    std::size_t batches = 0;
    std::vector<std::string> confirmed;  // the detected ports the user agreed to flash
    bool boards_found = false;
    // Listening from the start: a board plugged in while the user reads is seen.
    std::optional<PortEvents> events;
    if (given.empty()) events.emplace();
    do {
        write_empty_line();
        if (given.empty()) write_line(SEARCHING);
        std::vector<PortInfo> detected = given.empty() ? detect_boards() : std::vector<PortInfo>{};
        if (continuous && given.empty() && detected.empty()) {
            write_line(FIRST_BOARD);
            detected = wait_for_first_boards(*events);
        }
        const std::vector<std::string> boards = given.empty() ? devices_of(detected) : given;
        boards_found = !boards.empty();
        if (boards.empty()) {
            write_line(NO_BOARD);
            continue;
        }
        if (given.empty() && confirmed.empty()) {
            const Confirmation confirmation = detected_ports_confirmed(detected, continuous);
            if (confirmation == Confirmation::stop) break;
            if (confirmation == Confirmation::continuous) return run_continuous(choice, detected, *journal, *events, tally.count);
            confirmed = boards;
        }
        run_one_batch(choice, boards, confirmed, ++batches, *journal, tally);
    } while (another_batch_wanted(boards_found));

    write_empty_line();
    write_totals(tally, *journal);
    const bool all_succeeded = tally.count.boards > 0 && tally.count.succeeded == tally.count.boards && tally.journal_complete;
    return all_succeeded ? SUCCESS_STATUS : FAILURE_STATUS;
}
