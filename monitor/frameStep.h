// One frame's way through the monitor once the reader has decoded it:
// recognition, tracking, the overlay, the passages and their events, the
// annotated video and the web page. The step owns these parts for the run.
#ifndef MONITOR_FRAMESTEP_H
#define MONITOR_FRAMESTEP_H

#include "CvxText.h"
#include "Pipeline.h"
#include "annotatedVideo.h"
#include "eventLog.h"
#include "lostOutput.h"
#include "monitorSettings.h"
#include "monitorTypes.h"
#include "passageRecorder.h"
#include "runFigures.h"
#include "tracker.h"
#include "videoSource.h"
#include "webServer.h"

#include <opencv2/core.hpp>

#include <memory>
#include <ostream>
#include <vector>

// The pipeline's readings of one frame. An error of the image library is
// reported on errors with the frame's number and gives no readings.
std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, long frameNumber,
                                          std::ostream& errors);

// frame as the overlay and the annotated video take it: 8-bit with three
// channels. Some sources (image sequences, some cameras) give grey,
// four-channel or deeper frames: 16-bit values are scaled down, floating
// point ones taken as 0 to 1, and of other channel counts the first channel
// is shown.
cv::Mat colourFrame(const cv::Mat& frame);

class FrameStep {
public:
    // The recent lag is the median over this many frames.
    static constexpr size_t RECENT_FRAMES = 25;

    // Loads the models and the font, opens the events file and the journal
    // and starts the web server, in that order. Throws cv::Exception or
    // std::runtime_error naming what could not be opened or bound.
    FrameStep(const MonitorSettings& settings, const VideoSource& source);
    FrameStep(const FrameStep&) = delete;
    FrameStep& operator=(const FrameStep&) = delete;

    // Recognises and tracks captured's image and draws the readings onto
    // it, then records the passages it confirms, writes it to the annotated
    // video and hands it to the web page.
    void process(CapturedFrame& captured);

    // The end of the run, once the reader has stopped: confirms the vehicle
    // still in view when the run ended as a recording's end, a stop signal
    // or mustStop() ends it (q leaves it unconfirmed), records the last
    // passages and closes the events. Returns the run's summary, timed by
    // runSeconds: the run without these end-of-run waits.
    MonitorSummary finish(bool recordingEnded, int stopSignal, double runSeconds);

    // The journal was removed or replaced: the run ends, as a stop signal
    // would end it, and the monitor starts again on the file now there.
    bool mustStop() const { return passages.journalMoved(); }

    int frames() const { return framesDone; }
    double secondsSinceStart() const;
    double recentLagMs() const { return lags.recentMedian(RECENT_FRAMES); }

private:
    MonitorSummary summarySoFar(double seconds) const;
    // Each passage's row (and photographs) are written before its event.
    void recordPassages(const cv::Mat& annotated, const std::vector<pr::PlateInfo>& res);
    void updateWebPage(const cv::Mat& annotated);

    const VideoSource source;
    pr::PipelinePR prc;
    std::unique_ptr<CvxText> text;
    std::unique_ptr<EventLog> events;
    PassageRecorder passages;
    std::unique_ptr<WebServer> web;
    PlateTracker tracker;
    LostOutput lostOutput;
    AnnotatedVideo video;
    DurationRecorder lags;
    DurationRecorder recognition;
    int framesDone = 0;
    // The frame being handled, for the tracker's confirmations.
    long frameNumber = 0;
    MonitorClock::time_point seen;
    MonitorClock::time_point start;
    MonitorClock::time_point nextStatus;
};

#endif
