// The interruption on Linux: SIGINT, SIGTERM, SIGHUP and SIGQUIT are blocked in every
// thread and taken by one thread of their own, so that the restart, the
// journal and the screen are handled as ordinary code, not in a signal
// handler.
#include "flasher/run/interruption.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace esprom {
namespace {

constexpr int SIGNAL_STATUS_BASE = 128;

sigset_t ending_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Ctrl+\ : an end asked for as any other, not a core dump with the board in its loader.
    sigaddset(&signals, SIGQUIT);
    return signals;
}

}  // namespace

void handle_interruptions() {
    ::signal(SIGPIPE, SIG_IGN);
    // A file grown past the size limit (ulimit -f) is a write error that the
    // program reports, the disk's or the limit's: never the program's end.
    ::signal(SIGXFSZ, SIG_IGN);
    const sigset_t signals = ending_signals();
    // Inherited by every thread started from here on.
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        while (::sigwait(&signals, &received) != 0) {
        }
        try {
            std::thread([received] {
                std::this_thread::sleep_for(INTERRUPTION_LIMIT);
                ::_exit(SIGNAL_STATUS_BASE + received);
            }).detach();
        } catch (...) {
            // No thread for the limit: the steps run without it.
        }
        run_interruption();
        ::_exit(SIGNAL_STATUS_BASE + received);
    }).detach();
}

}  // namespace esprom
