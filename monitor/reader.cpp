#include "reader.h"

#include "containerIndex.h"
#include "repeatedMessages.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>

ConsumerProducerQueue<CapturedFrame>* imageBuufer = new ConsumerProducerQueue<CapturedFrame>(1, true);
VideoSource videoSource = parseVideoSource(DEFAULT_VIDEO_SOURCE);
ReaderSignals readerSignals;

namespace {

// How long one wait lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds STOP_POLL(20);

// Waits until the queue has room; false when the main loop asked to stop.
bool waitForRoomOrStop(ConsumerProducerQueue<CapturedFrame>& queue, const ReaderSignals& signals)
{
    while (!queue.waitForRoom(STOP_POLL)) {
        if (signals.stopRequested)
            return false;
    }
    return !signals.stopRequested;
}

// Sleeps for delay unless a stop is requested first; false when it is.
bool sleepUnlessStopped(std::chrono::milliseconds delay, const ReaderSignals& signals)
{
    const auto until = MonitorClock::now() + delay;
    while (MonitorClock::now() < until) {
        if (signals.stopRequested)
            return false;
        std::this_thread::sleep_for(std::min(STOP_POLL, delay));
    }
    return !signals.stopRequested;
}

// The next frame of capture into a fresh buffer; empty when none could be decoded.
cv::Mat decodeNext(cv::VideoCapture& capture)
{
    cv::Mat frame;
    try {
        if (!capture.read(frame))
            frame.release();
    } catch (const cv::Exception&) {
        frame.release();
    }
    return frame;
}

double seconds(std::chrono::milliseconds delay)
{
    return std::chrono::duration<double>(delay).count();
}

// One message in one write, so that it does not interleave with the main
// thread's; identical ones at most once a minute.
void say(RepeatedMessages& messages, const std::string& what, const VideoSource& source,
         const std::string& after = "")
{
    messages.say("lpr_monitor: " + what + " " + source.name() + after);
}

std::string retryIn(std::chrono::milliseconds wait)
{
    std::ostringstream text;
    text << "; trying again in " << seconds(wait) << " s";
    return text.str();
}

}  // namespace

void readRecording(const std::string& path, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals)
{
    cv::VideoCapture capture;
    VideoSource file;
    file.location = path;
    if (!openVideoSource(capture, file)) {
        signals.openFailed = true;
    } else {
        signals.framesPerSecond = capture.get(cv::CAP_PROP_FPS);
        // Exact for indexed containers; for the others only a run of
        // failures ends the recording.
        const long containerFrames = trustedFrameCount(file.filePath(), capture.get(cv::CAP_PROP_FRAME_COUNT));
        signals.expected = containerFrames;
        signals.endedEarly = false;
        signals.lastFrame = 0;
        long position = 0;
        long failuresInRow = 0;
        while (waitForRoomOrStop(queue, signals)) {
            const bool pastContainerEnd = containerFrames > 0 && position >= containerFrames;
            cv::Mat image = decodeNext(capture);
            position++;
            if (image.empty()) {
                if (pastContainerEnd) {
                    // A failed read takes one frame of the container, so the
                    // failures just before were its last frames: the file
                    // ends before the frames it lists.
                    signals.undecodable += failuresInRow;
                    signals.endedEarly = failuresInRow > 0;
                    break;
                }
                // Without a known end, a long run of failures is the end;
                // with one, reading goes on past the damage.
                if (++failuresInRow >= RECORDING_FAILURES_IN_A_ROW && containerFrames == 0)
                    break;
                continue;
            }
            // Failures followed by a good frame were frames, not the end.
            signals.undecodable += failuresInRow;
            failuresInRow = 0;
            signals.decoded++;
            signals.lastFrame = position;
            queue.add(CapturedFrame{std::move(image), MonitorClock::now(), position});
        }
    }
    if (waitForRoomOrStop(queue, signals))
        queue.add(CapturedFrame{});
}

void readLive(const VideoSource& source, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals,
              std::ostream& errors)
{
    ReconnectDelay delay;
    RepeatedMessages messages(errors);
    long number = 0;
    bool everOpened = false;
    while (!signals.stopRequested) {
        cv::VideoCapture capture;
        if (!openVideoSource(capture, source)) {
            const auto wait = delay.next();
            say(messages, "cannot open", source, retryIn(wait));
            if (!sleepUnlessStopped(wait, signals))
                break;
            continue;
        }
        say(messages, everOpened ? "reconnected to" : "reading", source);
        everOpened = true;
        signals.framesPerSecond = capture.get(cv::CAP_PROP_FPS);

        int failuresInRow = 0;
        MonitorClock::time_point firstFrame;
        MonitorClock::time_point lastFrame;
        while (!signals.stopRequested && failuresInRow < LIVE_FAILURES_IN_A_ROW) {
            cv::Mat image = decodeNext(capture);
            if (image.empty()) {
                failuresInRow++;
                continue;
            }
            failuresInRow = 0;
            lastFrame = MonitorClock::now();
            if (firstFrame == MonitorClock::time_point())
                firstFrame = lastFrame;
            signals.decoded++;
            signals.dropped += queue.replace(CapturedFrame{std::move(image), lastFrame, ++number});
        }
        if (signals.stopRequested)
            break;
        delay.connectionEnded(std::chrono::duration_cast<std::chrono::milliseconds>(lastFrame - firstFrame));
        const auto wait = delay.next();
        say(messages, "lost", source, retryIn(wait));
        if (!sleepUnlessStopped(wait, signals))
            break;
    }
}

void ReadFunc(int /*n*/)
{
    if (videoSource.isLive())
        readLive(videoSource, *imageBuufer, readerSignals, std::cerr);
    else
        readRecording(videoSource.location, *imageBuufer, readerSignals);
}
