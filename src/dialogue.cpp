#include "dialogue.hpp"

#include "console_io.hpp"
#include "image_files.hpp"
#include "platform/flasher.hpp"
#include "platform/terminal.hpp"
#include "port_detection.hpp"

#include "flasher/run/interruption.hpp"
#include "flasher/text/safe_text.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view SEARCHING = "Recherche du port ESP32...";
constexpr std::string_view NO_PORT = "❌ Aucun port série détecté.";
constexpr std::string_view PORT_FOUND = "Port détecté : ";
constexpr std::string_view PORT_GIVEN = "Port choisi : ";
constexpr std::string_view OTHER_PORTS = "Autres ports : ";
constexpr std::string_view HOW_TO_CHOOSE = ". Pour en choisir un : flash-console ";
constexpr std::string_view LIST_SEPARATOR = ", ";
constexpr std::string_view UPLOADING = "Téléversement en cours...";
constexpr std::string_view SUCCEEDED = "✅ Téléversement terminé !";
constexpr std::string_view FAILED = "❌ Échec du téléversement :";
constexpr std::string_view INTERRUPTED = "❌ Téléversement interrompu :";
constexpr std::string_view CLOSING_PROMPT = "Appuyez sur Entrée pour terminer...";

constexpr int SUCCESS_STATUS = 0;
constexpr int ERROR_STATUS = 1;
// A failed flashing ends with an error status, so that a script or a parent
// process never takes it for a success.
constexpr int FLASH_FAILED_STATUS = 1;

std::string quoted(std::string_view text) { return "« " + esprom::safe_text(text) + " »"; }

// "Autres ports : « /dev/ttyUSB1 », « /dev/ttyACM0 ». Pour en choisir un : flash-console /dev/ttyUSB1"
std::string other_ports_line(const std::vector<std::string>& others) {
    std::string line(OTHER_PORTS);
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (i > 0) line += LIST_SEPARATOR;
        line += quoted(others[i]);
    }
    return line + std::string(HOW_TO_CHOOSE) + esprom::safe_text(others.front());
}

// The port detected and said, with the other boards' ports when there are;
// the run ends when there is none.
std::string detected_port() {
    write_line(SEARCHING);
    const Detection detection = detect_esp32();
    const std::string port = detection.chosen.value_or(std::string{});
    if (port.empty()) {
        write_line(NO_PORT);
        prompt(CLOSING_PROMPT);
        end_process(ERROR_STATUS);
    }
    write_line(std::string(PORT_FOUND) + esprom::safe_text(port));
    if (!detection.others.empty()) write_line(other_ports_line(detection.others));
    return port;
}

// Interrupted while flashing (Ctrl+C): the board was restarted; what became
// of it is said as after a failure.
void tell_interrupted(esprom::Interruption& interruption) {
    for (const esprom::InterruptedBoard& board : interruption.boards) {
        write_empty_line();
        write_empty_line();
        write_line(INTERRUPTED);
        write_line(esprom::interrupted_board_state(board));
        interruption.told = true;
    }
}

// Flashes and reports the outcome; true when the board was written.
bool flash_and_report(std::string_view choice, std::string_view port) {
    const esprom::InterruptionStep tell_board(tell_interrupted);
    pause_console_selection();
    hide_typed_keys();
    try {
        run_flasher(flash_request(choice, port));
        restore_typed_keys();
        resume_console_selection();
        write_empty_line();
        write_line(SUCCEEDED);
        return true;
    } catch (const std::exception& error) {
        restore_typed_keys();
        resume_console_selection();
        write_empty_line();
        write_line(FAILED);
        write_line(error.what());
        return false;
    }
}

}  // namespace

int run_dialogue(const std::optional<std::string>& given_port) {
    std::string port;
    if (given_port) {
        port = *given_port;
        write_line(std::string(PORT_GIVEN) + esprom::safe_text(port));
    } else {
        port = detected_port();
    }

    const std::string_view choice = ask_plan();
    check_files(plan_files(choice));

    write_empty_line();
    write_line(UPLOADING);
    write_empty_line();
    const bool flashed = flash_and_report(choice, port);

    write_empty_line();
    // An Enter pressed during the flashing must not close the window before
    // the outcome is read.
    discard_typed_ahead();
    prompt(CLOSING_PROMPT);
    return flashed ? SUCCESS_STATUS : FLASH_FAILED_STATUS;
}
