// The interruption on Windows: the console's control handler runs on a thread
// of its own, for Ctrl+C, Ctrl+Break and the console window closed (the
// system then waits a few seconds for it before ending the program).
#include "flasher/run/interruption.hpp"

#include <windows.h>

namespace esprom {
namespace {

BOOL WINAPI end_on_interrupt(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            run_interruption();
            ::ExitProcess(INTERRUPTED_STATUS);
        default:
            return FALSE;
    }
}

}  // namespace

void handle_interruptions() { ::SetConsoleCtrlHandler(end_on_interrupt, TRUE); }

}  // namespace esprom
