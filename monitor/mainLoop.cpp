#include "mainLoop.h"

#include "CvxText.h"
#include "annotatedVideo.h"
#include "eventLog.h"
#include "fontCoverage.h"
#include "lostOutput.h"
#include "monitorWindow.h"
#include "overlay.h"
#include "passageRecorder.h"
#include "reader.h"
#include "runFigures.h"
#include "stopSignal.h"
#include "tracker.h"
#include "webServer.h"
#include "whitelist.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Progress on standard error every this many frames, when headless.
const int PROGRESS_EVERY = 25;
// The web page's figures are brought up to date this often at most.
const std::chrono::milliseconds STATUS_EVERY{250};

double millisecondsSince(MonitorClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(MonitorClock::now() - start).count();
}

// Starts the reader thread on source and, however the main loop ends, stops
// it and waits for it, so that the process ends with one thread.
class ReaderThread {
public:
    explicit ReaderThread(const VideoSource& source)
    {
        videoSource = source;
        readerSignals.openFailed = false;
        readerSignals.stopRequested = false;
        readerSignals.decoded = 0;
        readerSignals.dropped = 0;
        readerSignals.undecodable = 0;
        const StopSignalsBlocked blocked;
        readthread.reset(new std::thread(ReadFunc, 1));
    }
    ~ReaderThread() { stop(); }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // Stops the reader and empties the queue. A live frame left in it was
    // replaced by nothing newer only because the run ended, but it was
    // decoded and never recognised: dropped. A recording's frame read ahead
    // is not: the run stopped before its turn.
    void stop()
    {
        if (!readthread)
            return;
        readerSignals.stopRequested = true;
        readthread->join();
        readthread.reset();
        CapturedFrame left;
        while (imageBuufer->consumeFor(left, std::chrono::milliseconds(0))) {
            if (!left.isEndMarker() && videoSource.isLive())
                readerSignals.dropped++;
        }
    }

private:
    std::unique_ptr<std::thread> readthread;
};

// Every fixed text the overlay draws, for the font check.
std::vector<std::string> overlayTexts()
{
    std::vector<std::string> texts = {CAPTION_LIVE, CAPTION_SITE, CAPTION_OTHER};
    if (info.size() > 1) {
        texts.insert(texts.end(), info[0].begin(), info[0].end());
        texts.insert(texts.end(), info[1].begin(), info[1].end());
    }
    return texts;
}

bool stopSignalled()
{
    return stopSignalReceived() != 0;
}

// When a frame was seen, for telling passages apart: a recording's own clock
// (its frame number over its rate), so that a recording gives the same
// passages however fast it is recognised; a live frame's arrival.
MonitorClock::time_point frameTime(const VideoSource& source, const CapturedFrame& captured)
{
    if (source.isLive())
        return captured.arrival;
    const double seconds = captured.number / usableFrameRate(readerSignals.framesPerSecond);
    return MonitorClock::time_point(std::chrono::duration_cast<MonitorClock::duration>(
        std::chrono::duration<double>(seconds)));
}

}  // namespace

std::string annotatedVideoPath(const MonitorSettings& settings)
{
    // A video cannot be written to /dev/null (the writer seeks); it means none.
    if (settings.outputPath == "/dev/null")
        return "";
    return settings.outputPath.empty() && settings.headless ? "lpr_result.avi" : settings.outputPath;
}

std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, long frameNumber,
                                          std::ostream& errors)
{
    try {
        return prc.RunPiplineAsImage(frame, pr::SEGMENTATION_FREE_METHOD);
    } catch (const cv::Exception& e) {
        // One bad frame does not end the watch: it is shown without readings.
        errors << "lpr_monitor: frame " << frameNumber << ": recognition failed: " << e.err << " (in " << e.func
               << ")\n";
        return {};
    }
}

MonitorSummary TEST_CAM(const MonitorSettings& settings)
{
    const VideoSource source = parseVideoSource(settings.videoPath);
    ReaderThread reader(source);

    pr::PipelinePR prc(settings.modelDirectory);
    CvxText text(settings.fontPath.c_str());
    cv::Scalar size1(18, 0.1, 0.2, 0);
    text.setFont(nullptr, &size1, nullptr, nullptr);
    warnAboutMissingGlyphs(settings.fontPath, overlayTexts(), std::cerr);

    std::unique_ptr<EventLog> events;
    if (!settings.eventsPath.empty())
        events.reset(new EventLog(settings.eventsPath, std::cerr, stopSignalled));

    PassageRecorder passages(settings.passages, settings.videoPath, std::cerr);
    std::unique_ptr<WebServer> web;
    if (settings.http.enabled())
        web.reset(new WebServer(settings.http, settings.passages.journalPath, std::cerr));
    PlateTracker tracker(info, std::cout);
    LostOutput lostOutput(std::cout, std::cerr);
    long frameNumber = 0;
    MonitorClock::time_point seen;
    tracker.onConfirmed = [&passages, &frameNumber, &seen](const std::string& plate, int k, int votes) {
        passages.confirmed(plate, k >= 0, k >= 0 ? info[1][k] : std::string(), votes, frameNumber, seen);
    };
    // Each passage's row (and photographs) are written before its event.
    auto recordPassages = [&passages, &events](const cv::Mat& annotated, const std::vector<pr::PlateInfo>& res) {
        for (const Passage& passage : passages.record(annotated, res)) {
            if (events)
                events->confirmed(passage.plate, passage.site, passage.description, passage.frame);
        }
    };
    std::unique_ptr<MonitorWindow> window;
    if (!settings.headless)
        window.reset(new MonitorWindow);
    AnnotatedVideo video(annotatedVideoPath(settings), std::cerr);
    DurationRecorder lags;
    DurationRecorder recognition;
    MonitorSummary summary;

    const MonitorClock::time_point start = MonitorClock::now();
    // The figures of the run so far; the report's at the end.
    auto figuresSoFar = [&]() {
        summary.seconds = millisecondsSince(start) / 1000.0;
        summary.passages = passages.figures();
        summary.figures.decoded = readerSignals.decoded;
        summary.figures.recognised = summary.frames;
        summary.figures.dropped = readerSignals.dropped;
        summary.figures.undecodable = readerSignals.undecodable;
        summary.figures.expected = readerSignals.expected;
        summary.figures.endedEarly = readerSignals.endedEarly;
        summary.figures.lastFrame = readerSignals.lastFrame;
        summary.figures.lagMedianMs = lags.median();
        summary.figures.lagP95Ms = lags.p95();
        summary.figures.recognitionMedianMs = recognition.median();
        summary.sitePlates = tracker.lpnamecount;
        summary.siteDescriptions = tracker.idcount;
        summary.otherPlates = tracker.nonparklpcount;
    };
    MonitorClock::time_point nextStatus = start;
    bool quit = false;
    // q quits; p pauses until any key (or a stop signal).
    auto obey = [&window, &quit](KeyAction action) {
        if (action == KeyAction::Quit) {
            quit = true;
        } else if (action == KeyAction::Pause) {
            std::cerr << "lpr_monitor: paused; any key resumes\n";
            window->waitWhilePaused(stopSignalled);
            std::cerr << "lpr_monitor: resumed\n";
        }
    };
    while (!quit) {
        if (stopSignalled())
            break;
        CapturedFrame captured;
        if (!imageBuufer->consumeFor(captured, std::chrono::milliseconds(window ? 1 : 50))) {
            // Nothing decoded yet: keep the window and its keys alive.
            if (window)
                obey(window->pollKeys());
            continue;
        }
        if (captured.isEndMarker()) {
            if (readerSignals.openFailed)
                throw std::runtime_error("cannot open the recording " + source.name());
            summary.recordingEnded = true;
            break;
        }
        summary.frames++;
        frameNumber = captured.number;
        seen = frameTime(source, captured);
        cv::Mat& frame = captured.image;

        const MonitorClock::time_point recognitionStart = MonitorClock::now();
        const std::vector<pr::PlateInfo> res = recognizeFrame(prc, frame, captured.number, std::cerr);
        recognition.add(millisecondsSince(recognitionStart));
        lags.add(millisecondsSince(captured.arrival));
        const std::vector<LprResult> readings = tracker.track(res);
        lostOutput.check();
        drawOverlay(frame, text, readings, tracker, info);
        recordPassages(frame, res);
        video.write(frame, readerSignals.framesPerSecond);
        if (web) {
            web->status().frameSeen();
            web->frames().offer(frame);
            if (MonitorClock::now() >= nextStatus) {
                figuresSoFar();
                web->status().publish(summary, lags.recentMedian(PROGRESS_EVERY));
                nextStatus = MonitorClock::now() + STATUS_EVERY;
            }
        }

        if (window) {
            window->show(frame);
            obey(window->pollKeys());
        } else if (summary.frames % PROGRESS_EVERY == 0) {
            char progress[96];
            std::snprintf(progress, sizeof progress, "lpr_monitor: frame %d, %.1f fps, lag %.0f ms\n", summary.frames,
                          summary.frames / (millisecondsSince(start) / 1000.0), lags.recentMedian(PROGRESS_EVERY));
            std::cerr << progress;
        }
    }
    summary.stopSignal = stopSignalReceived();
    reader.stop();

    // The vehicle still in view is confirmed as a different vehicle's
    // arrival would; only q leaves it unconfirmed.
    if (summary.recordingEnded || summary.stopSignal)
        tracker.finish();
    recordPassages(cv::Mat(), {});
    passages.finish();
    figuresSoFar();
    if (events)
        summary.eventsUndelivered = events->close();
    summary.outputPath = video.written();
    tracker.clear();
    return summary;
}
