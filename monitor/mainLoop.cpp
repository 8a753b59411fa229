#include "mainLoop.h"

#include "frameStep.h"
#include "monitorWindow.h"
#include "reader.h"
#include "stopSignal.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Progress on standard error every this many frames, when headless, each
// line with the lag over those frames.
const int PROGRESS_EVERY = FrameStep::RECENT_FRAMES;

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

// q quits (true); p pauses until any key (or a stop signal).
bool obeyKey(MonitorWindow& window, KeyAction action)
{
    if (action == KeyAction::Pause) {
        std::cerr << "lpr_monitor: paused; any key resumes\n";
        window.waitWhilePaused(stopSignalled);
        std::cerr << "lpr_monitor: resumed\n";
    }
    return action == KeyAction::Quit;
}

// Shows the drawn frame and obeys the window's keys; headless, says the
// progress now and then. Returns true when q was pressed.
bool show(const cv::Mat& frame, MonitorWindow* window, const FrameStep& step)
{
    if (window) {
        window->show(frame);
        return obeyKey(*window, window->pollKeys());
    }
    if (step.frames() % PROGRESS_EVERY == 0) {
        char progress[96];
        std::snprintf(progress, sizeof progress, "lpr_monitor: frame %d, %.1f fps, lag %.0f ms\n", step.frames(),
                      step.frames() / step.secondsSinceStart(), step.recentLagMs());
        std::cerr << progress;
    }
    return false;
}

}  // namespace

MonitorSummary TEST_CAM(const MonitorSettings& settings)
{
    const VideoSource source = parseVideoSource(settings.videoPath);
    ReaderThread reader(source);
    FrameStep step(settings, source);
    std::unique_ptr<MonitorWindow> window;
    if (!settings.headless)
        window.reset(new MonitorWindow);

    bool recordingEnded = false;
    bool quit = false;
    while (!quit && !stopSignalled() && !step.mustStop()) {
        CapturedFrame captured;
        if (!imageBuufer->consumeFor(captured, std::chrono::milliseconds(window ? 1 : 50))) {
            // Nothing decoded yet: keep the window and its keys alive.
            if (window)
                quit = obeyKey(*window, window->pollKeys());
            continue;
        }
        if (captured.isEndMarker()) {
            if (readerSignals.openFailed)
                throw std::runtime_error("cannot open the recording " + source.name());
            recordingEnded = true;
            break;
        }
        step.process(captured);
        quit = show(captured.image, window.get(), step);
    }
    const int stopSignal = stopSignalReceived();
    // The run's time and frame rate leave out the waits of its end (a
    // stream's open in progress, the events' reader, the MQTT grace).
    const double runSeconds = step.secondsSinceStart();
    reader.stop();
    return step.finish(recordingEnded, stopSignal, runSeconds);
}
