// The reader thread: decodes the video source into the frame queue. A
// recording is read one frame ahead of the main loop, every frame in order;
// a live source is read continuously and the queue keeps its newest frame.
#ifndef MONITOR_READER_H
#define MONITOR_READER_H

#include "imageBuffer.h"
#include "monitorTypes.h"
#include "videoSource.h"

#include <atomic>
#include <ostream>
#include <string>

// What the reader tells the main loop, and the main loop's stop request.
struct ReaderSignals {
    // Set before the first frame (or the end marker) is queued.
    std::atomic<bool> openFailed{false};
    std::atomic<double> framesPerSecond{0.0};
    // Set by the main loop when it ends early; the reader then returns
    // without queueing anything more.
    std::atomic<bool> stopRequested{false};
    std::atomic<long> decoded{0};
    std::atomic<long> dropped{0};      // live frames replaced before the main loop took them
    std::atomic<long> undecodable{0};  // recording frames that could not be decoded
    // A recording's frame count as its container gives it; 0 when unknown.
    std::atomic<long> expected{0};
    // The recording gave no frame after lastFrame, before expected.
    std::atomic<bool> endedEarly{false};
    std::atomic<long> lastFrame{0};  // the number of the last frame decoded
};

// A recording whose container does not say where it ends ends after this
// many frames in a row that cannot be decoded.
const int RECORDING_FAILURES_IN_A_ROW = 50;
// A live source counts as lost after this many failed reads in a row.
const int LIVE_FAILURES_IN_A_ROW = 3;

// The monitor's frame queue: one frame, refusing items when full.
extern ConsumerProducerQueue<CapturedFrame>* imageBuufer;

// Source read by ReadFunc and the signals it uses; set before the reader
// thread starts.
extern VideoSource videoSource;
extern ReaderSignals readerSignals;

// Decodes every frame of the recording at path into queue, in order,
// decoding the next frame only when the queue has room. Frames that cannot
// be decoded are counted and skipped. When the container gives its frame
// count, reading goes on past any run of bad frames to that count, and a
// recording whose last frames cannot be read (a truncated file) is marked
// endedEarly; otherwise it ends after RECORDING_FAILURES_IN_A_ROW failures
// in a row. Then (or when the file cannot be opened, with openFailed set)
// it queues one end marker and returns. Each frame is decoded into a fresh
// buffer, so a queued frame is never written again.
void readRecording(const std::string& path, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals);

// Reads a camera or stream until stopRequested, replacing the queued frame
// with each newer one. When the source cannot be opened or stops delivering,
// says so on errors (an identical message at most once a minute) and opens
// it again after a ReconnectDelay.
void readLive(const VideoSource& source, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals,
              std::ostream& errors);

// Thread function of the monitor's reader: videoSource into imageBuufer.
// The argument is not used.
void ReadFunc(int n);

#endif
