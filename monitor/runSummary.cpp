/*
 * Copies the run's figures into a MonitorSummary. Each reader counter is read once from its
 * atomic, the quantiles come from the two recorders, and the plate lists are copied from the
 * tracker.
 */
#include "runSummary.h"

MonitorSummary summariseRun(int frames, double seconds, const ReaderSignals& reader, const DurationRecorder& lags,
                            const DurationRecorder& recognition, const PlateTracker& tracker,
                            const PassageFigures& passages)
{
    MonitorSummary summary;
    summary.frames = frames;
    summary.seconds = seconds;
    summary.passages = passages;
    summary.figures.decoded = reader.decoded;
    // Recognised frames are the frames passed in, not a reader counter.
    summary.figures.recognised = frames;
    summary.figures.dropped = reader.dropped;
    summary.figures.undecodable = reader.undecodable;
    summary.figures.expected = reader.expected;
    summary.figures.endedEarly = reader.endedEarly;
    summary.figures.lastFrame = reader.lastFrame;
    summary.figures.lagMedianMs = lags.median();
    summary.figures.lagP95Ms = lags.p95();
    summary.figures.recognitionMedianMs = recognition.median();
    // The descriptions stay in step with the plates, because the tracker appends to both together.
    summary.sitePlates = tracker.lpnamecount;
    summary.siteDescriptions = tracker.idcount;
    summary.otherPlates = tracker.nonparklpcount;
    return summary;
}
