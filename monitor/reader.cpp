#include "reader.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <utility>

ConsumerProducerQueue<cv::Mat>* imageBuufer = new ConsumerProducerQueue<cv::Mat>(1, true);
std::string recordingPath = "gate.avi";
ReaderSignals readerSignals;

namespace {

// How long one wait for room lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds STOP_POLL(20);

// Waits until the queue has room; false when the main loop asked to stop.
bool waitForRoomOrStop(ConsumerProducerQueue<cv::Mat>& queue, const ReaderSignals& signals)
{
    while (!queue.waitForRoom(STOP_POLL)) {
        if (signals.stopRequested)
            return false;
    }
    return !signals.stopRequested;
}

}  // namespace

void readRecording(const std::string& path, ConsumerProducerQueue<cv::Mat>& queue, ReaderSignals& signals)
{
    cv::VideoCapture capture;
    try {
        capture.open(path);
    } catch (const cv::Exception&) {
        // An unreadable file is reported like a missing one below.
    }
    if (!capture.isOpened()) {
        signals.openFailed = true;
    } else {
        signals.framesPerSecond = capture.get(cv::CAP_PROP_FPS);
        while (waitForRoomOrStop(queue, signals)) {
            cv::Mat frame;
            bool decoded = false;
            try {
                decoded = capture.read(frame);
            } catch (const cv::Exception&) {
                decoded = false;
            }
            // A recording ends at its first frame that cannot be decoded:
            // retrying a file that has ended would wait for ever.
            if (!decoded || frame.empty())
                break;
            queue.add(std::move(frame));  // handed over: the reader keeps no reference
        }
    }
    if (waitForRoomOrStop(queue, signals))
        queue.add(cv::Mat());
}

void ReadFunc(int /*n*/)
{
    readRecording(recordingPath, *imageBuufer, readerSignals);
}
