#include "stopSignal.h"

#include <pthread.h>

namespace {

volatile std::sig_atomic_t received = 0;

void onStopSignal(int signal)
{
    received = signal;
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns with EINTR and the loop sees the flag.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or SSH session hangs up: a stop like SIGTERM, not an
    // end that loses the report and the vehicle in view. Under nohup it
    // stays ignored.
    struct sigaction hangUp = {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    // A second Ctrl-C ends the process at once. SIGTERM keeps its handler:
    // tools such as timeout deliver it twice (to the process and its group).
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A reader of standard output or of the events FIFO that goes away must
    // not kill the monitor: the failed write is reported instead.
    signal(SIGPIPE, SIG_IGN);
}

int stopSignalReceived()
{
    return received;
}

bool stopSignalled()
{
    return stopSignalReceived() != 0;
}

StopSignalsBlocked::StopSignalsBlocked()
{
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, &previous);
}

StopSignalsBlocked::~StopSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
