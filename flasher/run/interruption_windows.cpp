// The interruption on Windows: the console's control handler runs on a thread
// of its own, for Ctrl+C, Ctrl+Break and the console window closed (the
// system then waits a few seconds for it before ending the program).
#include "flasher/run/interruption.hpp"

#include <windows.h>

namespace esprom {
namespace {

DWORD WINAPI end_at_limit(void*) {
    ::Sleep(static_cast<DWORD>(std::chrono::milliseconds(INTERRUPTION_LIMIT).count()));
    ::ExitProcess(INTERRUPTED_STATUS);
}

BOOL WINAPI end_on_interrupt(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // A new thread: the program ends within the limit whatever the steps wait for.
            if (const HANDLE limit = ::CreateThread(nullptr, 0, end_at_limit, nullptr, 0, nullptr)) ::CloseHandle(limit);
            run_interruption();
            ::ExitProcess(INTERRUPTED_STATUS);
        default:
            return FALSE;
    }
}

}  // namespace

void handle_interruptions() { ::SetConsoleCtrlHandler(end_on_interrupt, TRUE); }

}  // namespace esprom
