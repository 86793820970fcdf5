// esp32-rom-flash: writes images into an ESP32 through its ROM serial loader.
#include "flasher/text/console.hpp"
#include "flasher/flash_error.hpp"
#include "flasher/flasher.hpp"
#include "flasher/run/interruption.hpp"
#include "flasher/run/request.hpp"
#include "flasher/text/screen_text.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Exit codes for scripts: 0 is success, 1 a failure during the work, 2 a request that could not be
// accepted.
constexpr int FAILED = 1;
constexpr int USAGE_ERROR = 2;

constexpr std::string_view PROGRAM = "esp32-rom-flash";
constexpr std::string_view VERSION = PROGRAM_VERSION;  // the project's version, given by the build
constexpr std::string_view VERSION_OPTION = "--version";
constexpr std::string_view HELP_OPTION = "--help";
// Added to the usage text for --help alone; the usage shown after a wrong request goes without it.
constexpr std::string_view VERSION_USAGE = "  esp32-rom-flash --version : affiche la version du programme.";

}  // namespace

int main(int argc, char** argv) {
    esprom::use_utf8_console();
    esprom::handle_interruptions();
    // Interrupted: what became of the board, last, as after a failure.
    const esprom::InterruptionStep tell_board([](esprom::Interruption& interruption) {
        // Progress goes to standard output and this message to standard error: flushing first
        // keeps them in order when both end up in the same place.
        std::cout.flush();
        // The leading line break moves off a line that may be unfinished, such as a progress bar.
        std::string told = "\n";
        for (const esprom::InterruptedBoard& board : interruption.boards) {
            told += "Téléversement interrompu sur " + esprom::in_quotes(board.port) + ".\n" +
                    esprom::interrupted_board_state(board) + "\n";
        }
        // The width is asked of the stream written to, since either one may be redirected without
        // the other.
        std::cerr << esprom::wrap_to_width(told, esprom::standard_error_columns()) << std::flush;
        // Marked only once the text has been written and flushed.
        interruption.told = true;
    });
    const std::vector<std::string> args = esprom::utf8_arguments(argc, argv);
    // Alone on the command line, these two answer at once; nothing is opened.
    if (args.size() == 1 && args[0] == VERSION_OPTION) {
        std::cout << PROGRAM << ' ' << VERSION << '\n';
        return 0;
    }
    if (args.size() == 1 && args[0] == HELP_OPTION) {
        std::cout << esprom::wrap_to_width(esprom::usage(esprom::EXAMPLE_PORT) + "\n" + std::string(VERSION_USAGE) + "\n",
                                           esprom::standard_output_columns());
        return 0;
    }
    // Only flash() is covered: an exception thrown by the set-up above is not turned into an exit
    // code here.
    try {
        esprom::flash(args, std::cout);
        return 0;
    } catch (const esprom::RequestError& error) {
        // Handlers are tried in order, so this one stands before the general one: a wrong request
        // gets its message, then the usage, and code 2.
        std::cerr << esprom::wrap_to_width(std::string(error.what()) + "\n" + esprom::usage(esprom::EXAMPLE_PORT) + "\n",
                                           esprom::standard_error_columns());
        return USAGE_ERROR;
    } catch (const std::exception& error) {
        // The steps already reported come out first, so that the error is the last thing read. The
        // usage is left out, as it would not help with a failure of the work itself.
        std::cout.flush();
        std::cerr << esprom::wrap_to_width(std::string(error.what()) + "\n", esprom::standard_error_columns());
        return FAILED;
    }
}
