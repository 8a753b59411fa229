// SIGINT and SIGTERM end the run cleanly: the main loop finishes its frame
// and writes its results. A second SIGINT ends the process at once.
#ifndef MONITOR_STOPSIGNAL_H
#define MONITOR_STOPSIGNAL_H

void installStopHandlers();

// The signal received since installStopHandlers, or 0.
int stopSignalReceived();

#endif
