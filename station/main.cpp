// flash-station: writes the firmware images beside this program into every
// ESP32 board plugged in, all at once, batch after batch, and keeps a journal.
#include "command_line.hpp"
#include "console_io.hpp"
#include "platform/terminal.hpp"
#include "station_dialogue.hpp"

#include "flasher/text/console.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view VERSION_LINE = "flash-station " PROGRAM_VERSION;  // the project's version, given by the build
constexpr std::string_view USAGE =
    "Utilisation :\n"
    "  flash-station : flashe ensemble toutes les cartes branchées sur un adaptateur USB série.\n"
    "  flash-station PORT... : flashe ensemble les cartes de ces ports (/dev/ttyUSB0 /dev/ttyUSB1, COM3 COM4).\n"
    "  flash-station --continu : flashe chaque carte dès qu'elle est branchée, sans Entrée entre les cartes (F pour finir, P pour une pause, Ctrl+C pour arrêter net).\n"
    "  flash-station --version : affiche la version du programme.\n"
    "  flash-station --help : affiche cette aide.\n"
    "Les fichiers à écrire sont cherchés à côté du programme ; chaque carte flashée est notée dans\n"
    "flash-station-journal.csv, à côté du programme.";
constexpr std::string_view EMPTY_PORT = "Le nom d'un port est vide.";
constexpr std::string_view CONTINUOUS_OPTION = "--continu";
constexpr std::string_view CONTINUOUS_WITH_PORTS = "L'option --continu flashe les cartes à mesure qu'elles sont branchées : ne donnez pas de port.";

}  // namespace

int main(int argc, char** argv) {
    setup_console();
    std::vector<std::string> arguments = esprom::utf8_arguments(argc, argv);
    const auto continuous_option = std::find(arguments.begin(), arguments.end(), CONTINUOUS_OPTION);
    const bool continuous = continuous_option != arguments.end();
    if (continuous) arguments.erase(continuous_option);
    const Command command = read_command_line(arguments);
    // These answer at once; nothing is opened, nothing is written in the journal.
    if (const auto status = answer_at_once(command, VERSION_LINE, USAGE)) return *status;
    for (const std::string& port : command.operands) {
        if (port.empty()) return usage_error(EMPTY_PORT, USAGE);
    }
    if (continuous && !command.operands.empty()) return usage_error(CONTINUOUS_WITH_PORTS, USAGE);
    return run_station(command.operands, continuous);
}
