#include "station_dialogue.hpp"

#include "batch.hpp"
#include "board_display.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "image_files.hpp"
#include "journal.hpp"
#include "platform/serial_ports.hpp"
#include "platform/terminal.hpp"
#include "platform/terminal_redraw.hpp"
#include "port_detection.hpp"

#include "flasher/flash_error.hpp"
#include "flasher/files/images.hpp"
#include "flasher/progress.hpp"
#include "flasher/request.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view TITLE = "Station de flashage ESP32 : toutes les cartes branchées sont flashées en même temps.";
constexpr std::string_view SEARCHING = "Recherche des cartes ESP32...";
constexpr std::string_view NO_BOARD = "❌ Aucune carte détectée : aucun adaptateur USB série n'est branché.";
constexpr std::string_view PORTS_FOUND = "Ports trouvés :";
constexpr std::string_view PORT_INDENT = "  ";
constexpr std::string_view EACH_PORT_RESET =
    "Chacun va être redémarré puis flashé : débranchez ce qui n'est pas une carte à flasher (imprimante 3D, GPS, "
    "Arduino...).";
constexpr std::string_view FLASH_THEM_PROMPT = "Appuyez sur Entrée pour les flasher (0 pour arrêter) : ";
constexpr std::string_view NEW_PORT = " (nouveau)";
constexpr std::string_view BATCH = "Lot ";
constexpr std::string_view UPLOADING = "Téléversement en cours...";
constexpr std::string_view REFUSED = "❌ Échec du téléversement :";
constexpr std::string_view NO_BOARD_TOUCHED = "Aucune carte n'a été modifiée.";
constexpr std::string_view JOURNAL_NOT_WRITTEN = "❌ Le journal n'a pas reçu la ligne de ";
constexpr std::string_view JOURNAL_ADVICE =
    " : le fichier est peut-être ouvert dans un tableur, ou le disque plein.";
constexpr std::string_view JOURNAL_REFUSED = "❌ Impossible d'écrire le journal ";
constexpr std::string_view JOURNAL_REFUSED_ADVICE =
    " : il est peut-être ouvert dans un tableur, ou le dossier en lecture seule. Fermez-le, puis relancez le programme.";
constexpr std::string_view NEXT_PROMPT = "Branchez les cartes suivantes puis appuyez sur Entrée (0 pour terminer) : ";
constexpr std::string_view FINISH_ANSWER = "0";
constexpr std::string_view TOTAL = "Cartes réussies en tout : ";
constexpr std::string_view JOURNAL = "Journal : ";
constexpr std::string_view CLOSING_PROMPT = "Appuyez sur Entrée pour terminer...";
constexpr std::string_view LIST_SEPARATOR = ", ";

constexpr int SUCCESS_STATUS = 0;
constexpr int FAILURE_STATUS = 1;

// The files whose MD5 the journal keeps, in the order of its columns.
constexpr std::array<std::string_view, JOURNAL_FILES> JOURNAL_COLUMNS = {BOOTLOADER, PARTITIONS, FIRMWARE};

// The boards of the whole run.
struct Tally {
    std::size_t boards = 0;
    std::size_t succeeded = 0;
    bool journal_complete = true;
};

[[noreturn]] void stop_with_pause(int status) {
    write_empty_line();
    prompt(CLOSING_PROMPT);
    end_process(status);
}

std::unique_ptr<Journal> open_journal() {
    const std::string path = resource_path(JOURNAL_FILE);
    try {
        return std::make_unique<Journal>(path);
    } catch (const std::exception&) {
        write_empty_line();
        write_line(std::string(JOURNAL_REFUSED) + esprom::in_quotes(path) + std::string(JOURNAL_REFUSED_ADVICE));
        stop_with_pause(FAILURE_STATUS);
    }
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
    return ports;
}

std::vector<std::string> devices_of(std::span<const PortInfo> ports) {
    std::vector<std::string> devices;
    for (const PortInfo& port : ports) devices.push_back(port.device);
    return devices;
}

// Every port detected is reset and sent sync bytes: a printer or a GPS on
// the same computer would be too. Before the first batch, the user sees
// which ports and their adapters, and says go (Entrée) or stop (0, or the
// end of input).
bool detected_ports_confirmed(std::span<const PortInfo> ports) {
    write_line(PORTS_FOUND);
    for (const PortInfo& port : ports) {
        write_line(std::string(PORT_INDENT) + esprom::in_quotes(port.device) + " : " + port.description);
    }
    write_line(EACH_PORT_RESET);
    discard_typed_ahead();
    console_write(FLASH_THEM_PROMPT);
    const std::optional<std::string> answer = console_read_line();
    write_empty_line();
    return answer && trim(*answer) != FINISH_ANSWER;
}

// The ports named on the command line, each once, in their order.
std::vector<std::string> distinct(std::span<const std::string> ports) {
    std::vector<std::string> kept;
    for (const std::string& port : ports) {
        if (std::find(kept.begin(), kept.end(), port) == kept.end()) kept.push_back(port);
    }
    return kept;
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

BatchPlan batch_plan(std::string_view choice, const std::vector<esprom::Image>& images) {
    BatchPlan plan{.choice = choice, .md5 = {}};
    for (std::size_t column = 0; column < JOURNAL_COLUMNS.size(); ++column) {
        for (const esprom::Image& image : images) {
            if (image.name == JOURNAL_COLUMNS[column]) plan.md5[column] = image.md5;
        }
    }
    return plan;
}

// `known`: the ports the user agreed to before the first batch (none when
// they were given on the command line); the others are named as new.
void run_one_batch(std::string_view choice, std::span<const std::string> ports, std::span<const std::string> known,
                   std::size_t number, Journal& journal, Tally& tally) {
    write_line(std::string(BATCH) + std::to_string(number) + " : " + quoted_list(ports, known));
    const std::vector<esprom::Image> images = checked_images(choice, ports.front());
    for (const esprom::Image& image : images) {
        for (const std::string& warning : image.warnings) write_line(warning);
    }
    write_empty_line();
    write_line(UPLOADING);
    write_empty_line();

    pause_console_selection();
    const bool in_place = begin_redraw();
    const std::vector<BoardState> boards = run_batch(batch_plan(choice, images), ports, journal, in_place);
    end_redraw();
    resume_console_selection();

    write_empty_line();
    std::size_t succeeded = 0;
    std::vector<std::string> not_journaled;
    for (const BoardState& board : boards) {
        write_line(outcome_line(board));
        if (board.outcome == BoardOutcome::succeeded) ++succeeded;
        if (!board.journal_written) not_journaled.push_back(board.port);
    }
    write_line(count_line(succeeded, boards.size()));
    if (!not_journaled.empty()) {
        write_line(std::string(JOURNAL_NOT_WRITTEN) + quoted_list(not_journaled) + " (" + esprom::in_quotes(journal.path()) +
                   ")" + std::string(JOURNAL_ADVICE));
        tally.journal_complete = false;
    }
    tally.boards += boards.size();
    tally.succeeded += succeeded;
}

// Whether the user wants another batch: anything but 0, or the end of input.
bool another_batch_wanted() {
    write_empty_line();
    // An Enter pressed while the boards were being flashed must not start the
    // next batch before the outcome is read and the boards changed.
    discard_typed_ahead();
    console_write(NEXT_PROMPT);
    const std::optional<std::string> answer = console_read_line();
    return answer && trim(*answer) != FINISH_ANSWER;
}

}  // namespace

int run_station(std::span<const std::string> ports) {
    write_line(TITLE);
    const std::string_view choice = ask_plan();
    check_files(plan_files(choice));
    const std::unique_ptr<Journal> journal = open_journal();

    const std::vector<std::string> given = distinct(ports);
    Tally tally;
    std::size_t batches = 0;
    std::vector<std::string> confirmed;  // the detected ports the user agreed to flash
    do {
        write_empty_line();
        if (given.empty()) write_line(SEARCHING);
        const std::vector<PortInfo> detected = given.empty() ? detect_boards() : std::vector<PortInfo>{};
        const std::vector<std::string> boards = given.empty() ? devices_of(detected) : given;
        if (boards.empty()) {
            write_line(NO_BOARD);
            continue;
        }
        if (given.empty() && confirmed.empty()) {
            if (!detected_ports_confirmed(detected)) break;
            confirmed = boards;
        }
        run_one_batch(choice, boards, confirmed, ++batches, *journal, tally);
    } while (another_batch_wanted());

    write_empty_line();
    write_line(std::string(TOTAL) + esprom::group_digits(tally.succeeded) + " sur " + esprom::group_digits(tally.boards) + ".");
    write_line(std::string(JOURNAL) + esprom::in_quotes(journal->path()));
    const bool all_succeeded = tally.boards > 0 && tally.succeeded == tally.boards && tally.journal_complete;
    return all_succeeded ? SUCCESS_STATUS : FAILURE_STATUS;
}
