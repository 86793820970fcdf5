// flash-console: writes the firmware images beside this program into an ESP32.
#include "command_line.hpp"
#include "console_io.hpp"
#include "dialogue.hpp"
#include "platform/terminal.hpp"

#include "flasher/text/console.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace {

// The two parts are joined at compile time as adjacent literals, so the build must define
// PROGRAM_VERSION as a quoted string.
constexpr std::string_view VERSION_LINE = "flash-console " PROGRAM_VERSION;  // the project's version, given by the build
constexpr std::string_view USAGE =
    "Utilisation :\n"
    "  flash-console : cherche le port de la carte, puis demande quoi écrire.\n"
    "  flash-console PORT : utilise ce port (/dev/ttyUSB1, COM5), quand plusieurs cartes sont branchées\n"
    "    ou que l'adaptateur n'est pas trouvé.\n"
    "  flash-console --version : affiche la version du programme.\n"
    "  flash-console --help : affiche cette aide.\n"
    "Les fichiers à écrire (firmware.bin ; bootloader.bin et partitions.bin pour l'écriture complète)\n"
    "sont cherchés à côté du programme.";
constexpr std::string_view ONE_PORT_ONLY = "Un seul port à la fois.";
constexpr std::string_view EMPTY_PORT = "Le nom du port est vide.";

}  // namespace

int main(int argc, char** argv) {
    setup_console();
    const Command command = read_command_line(esprom::utf8_arguments(argc, argv));
    // A status given here ends the program before the operand checks, so a command answered at
    // once is not refused for its operands.
    if (const auto status = answer_at_once(command, VERSION_LINE, USAGE)) return *status;
    if (command.operands.size() > 1) return usage_error(ONE_PORT_ONLY, USAGE);
    // An empty argument still counts as an operand; without this check it would reach the dialogue
    // as a port with an empty name.
    if (command.operands.size() == 1 && command.operands.front().empty()) return usage_error(EMPTY_PORT, USAGE);
    // Without an operand the dialogue gets nullopt, not an empty string; `flash-console COM5`
    // gives it COM5.
    return run_dialogue(command.operands.empty() ? std::nullopt : std::optional(command.operands.front()));
}
