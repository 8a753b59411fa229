// Types that the monitor's modules hand to each other: one accepted reading,
// one decoded frame, and what a run adds up to.
#ifndef MONITOR_MONITORTYPES_H
#define MONITOR_MONITORTYPES_H

#include <opencv2/core.hpp>

#include <chrono>
#include <string>
#include <vector>

using MonitorClock = std::chrono::steady_clock;

// One accepted reading: kept by the tracker as the previous frame's, and
// handed to the drawing for the current frame.
struct LprResult {
    std::string name;
    float confidence = 0;
    cv::Rect region;
    int whitelistIndex = -1;  // first whitelist index holding name, or -1
};

// A frame as the reader hands it over. An empty image marks the end of the
// recording.
struct CapturedFrame {
    cv::Mat image;
    MonitorClock::time_point arrival;  // when the reader had it decoded
    long number = 0;                   // 1 for the first frame of the source

    bool isEndMarker() const { return image.empty(); }
};

// Counts and lags of one run.
struct RunFigures {
    long decoded = 0;      // frames the reader decoded
    long recognised = 0;   // frames that went through recognition
    long dropped = 0;      // live frames replaced by a newer one before recognition
    long undecodable = 0;  // frames the source holds but that could not be decoded
    // From a frame's arrival to the end of its recognition.
    double lagMedianMs = 0;
    double lagP95Ms = 0;
    double recognitionMedianMs = 0;  // recognition alone, per frame
    long expected = 0;        // a recording's frame count as its container gives it; 0 when unknown
    bool endedEarly = false;  // a recording gave no frame after lastFrame, before expected
    long lastFrame = 0;       // the number of the last frame decoded (from 1)

    // Frames of a recording that were not recognised because they could not be read.
    bool framesLost() const { return undecodable > 0 || endedEarly; }
};

// Passages of one run and where they went.
struct PassageFigures {
    long passages = 0;         // new passages (events) of the run
    std::string journal;       // the journal's path, "" when it is off
    std::string journalError;  // the first failure of the journal or its photographs, "" for none
    std::string journalFailure;  // the journal's or its photographs' failure now, "" while both are written
    long journalWaiting = 0;   // passages that never reached the journal (they are in the events)
    bool publishing = false;   // to an MQTT broker
    long mqttSent = 0;         // passages the broker acknowledged
    long mqttWaiting = 0;      // passages in the journal that still wait for the broker
};

struct MonitorSummary {
    int frames = 0;  // frames recognised
    double seconds = 0;
    bool recordingEnded = false;  // false when the user quit or a signal ended the run
    int stopSignal = 0;           // SIGINT or SIGTERM when one ended the run
    std::string outputPath;       // the annotated video, when at least one frame was written
    bool outputCut = false;       // its disk filled up: later frames are not in it
    RunFigures figures;
    std::vector<std::string> sitePlates;
    std::vector<std::string> siteDescriptions;
    std::vector<std::string> otherPlates;
    long eventsUndelivered = 0;  // events the events file or FIFO did not take
    PassageFigures passages;
};

#endif
