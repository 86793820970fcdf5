#include "terminal_redraw.hpp"

#include <atomic>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

// The console output's modes from before VT processing was switched on; 0
// while it is not. Read by the Ctrl+C handler, on its own thread.
std::atomic<DWORD> modes_to_restore{0};

void restore_output_modes() {
    const DWORD modes = modes_to_restore.exchange(0);
    if (modes != 0) ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), modes);
}

// Called before the handler of setup_console(), which ends the process.
BOOL WINAPI restore_on_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) restore_output_modes();
    return FALSE;
}

}  // namespace

bool begin_redraw() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD modes = 0;
    if (!::GetConsoleMode(output, &modes)) return false;
    if ((modes & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // The handler is in place before the mode changes; it is called before
    // the one installed earlier, which ends the process.
    static const bool handler_installed = ::SetConsoleCtrlHandler(restore_on_interrupt, TRUE) != 0;
    static_cast<void>(handler_installed);
    modes_to_restore = modes;
    if (!::SetConsoleMode(output, modes | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        modes_to_restore = 0;
        return false;
    }
    return true;
}

void end_redraw() { restore_output_modes(); }
