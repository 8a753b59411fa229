#include "stopSignal.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t received = 0;

void onStopSignal(int signal)
{
    received = signal;
}

}  // namespace

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls (a blocking write, a wait); the loop looks at
    // the flag between frames.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    // A second Ctrl-C ends the process at once. SIGTERM keeps its handler:
    // tools such as timeout deliver it twice (to the process and its group).
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    // A reader of the events FIFO that goes away must not kill the monitor:
    // the failed write is reported instead.
    std::signal(SIGPIPE, SIG_IGN);
}

int stopSignalReceived()
{
    return received;
}
