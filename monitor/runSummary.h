// What a run adds up to, from the parts that keep its figures.
#ifndef MONITOR_RUNSUMMARY_H
#define MONITOR_RUNSUMMARY_H

#include "monitorTypes.h"
#include "reader.h"
#include "runFigures.h"
#include "tracker.h"

// The summary of a run so far: frames recognised in seconds, the reader's
// counts, the lag and recognition durations, the vehicles the tracker
// confirmed and the passages. What only the end of a run knows (how it
// ended, the events not delivered, the video written) is left at its default.
MonitorSummary summariseRun(int frames, double seconds, const ReaderSignals& reader, const DurationRecorder& lags,
                            const DurationRecorder& recognition, const PlateTracker& tracker,
                            const PassageFigures& passages);

#endif
