// flash-console: writes the firmware images beside this program into an ESP32.
#include "dialogue.hpp"
#include "platform/terminal.hpp"

int main() {
    setup_console();
    return run_dialogue();
}
