// SIGINT, SIGTERM and SIGHUP (unless ignored, as under nohup) end the run
// cleanly: the main loop finishes its frame and writes its results. A
// second SIGINT ends the process at once.
//
// The handlers are installed before the libraries initialise (a signal in
// the first moments of the process is a stop like any other) and without
// SA_RESTART, so that a call of the main thread that blocks (a write to a
// pipe nobody reads) returns and the stop is seen. The monitor's own threads
// are started with the signals blocked, so the signals reach the main thread.
#ifndef MONITOR_STOPSIGNAL_H
#define MONITOR_STOPSIGNAL_H

#include <csignal>

// Installs the handlers and unblocks the two signals (a parent may have
// left them blocked). The program calls it before the libraries start (see
// main.cpp); calling it again is harmless.
void installStopHandlers();

// The signal received since installStopHandlers, or 0.
int stopSignalReceived();

// Whether a stop signal was received: the stop test of waits that take one.
bool stopSignalled();

// While it lives, the stop signals are blocked in the calling thread;
// threads started meanwhile keep them blocked for good.
class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous;
};

#endif
