// The reader thread: decodes the recording into the frame queue, one frame
// ahead of the main loop.
#ifndef MONITOR_READER_H
#define MONITOR_READER_H

#include "imageBuffer.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <string>

// What the reader tells the main loop, and the main loop's stop request.
struct ReaderSignals {
    // Set before the first frame (or the end marker) is queued.
    std::atomic<bool> openFailed{false};
    std::atomic<double> framesPerSecond{0.0};
    // Set by the main loop when it ends early; the reader then returns
    // without queueing anything more.
    std::atomic<bool> stopRequested{false};
};

// The monitor's frame queue: one frame, refusing items when full.
extern ConsumerProducerQueue<cv::Mat>* imageBuufer;

// Recording read by ReadFunc and the signals it uses; set before the
// reader thread starts.
extern std::string recordingPath;
extern ReaderSignals readerSignals;

// Decodes every frame of the recording at path into queue, in order,
// decoding the next frame only when the queue has room. After the last
// frame (or when the file cannot be opened, with openFailed set) it queues
// one empty cv::Mat as the end marker and returns. Each frame is decoded
// into a fresh buffer, so a queued frame is never written again.
void readRecording(const std::string& path, ConsumerProducerQueue<cv::Mat>& queue, ReaderSignals& signals);

// Thread function of the monitor's reader: readRecording on recordingPath
// into imageBuufer. The argument is not used.
void ReadFunc(int n);

#endif
