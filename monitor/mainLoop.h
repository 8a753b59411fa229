// The monitor's main loop: frames from the reader through recognition and
// tracking onto the screen (or into a video when there is no screen).
#ifndef MONITOR_MAINLOOP_H
#define MONITOR_MAINLOOP_H

#include "Pipeline.h"
#include "httpSettings.h"
#include "monitorTypes.h"
#include "passageSettings.h"
#include "videoSource.h"

#include <opencv2/core.hpp>

#include <ostream>
#include <string>
#include <vector>

struct MonitorSettings {
    // A recording file, a camera or a stream URL (see videoSource.h).
    std::string videoPath = DEFAULT_VIDEO_SOURCE;
    std::string modelDirectory = "model";
    std::string fontPath = "./simhei.ttf";
    // No window and no keys; the annotated frames go to outputPath.
    bool headless = false;
    // Where the annotated frames are written; empty: only when headless,
    // to "lpr_result.avi"; "/dev/null": nowhere.
    std::string outputPath;
    // Where each passage is written as a JSON line; empty: nowhere.
    std::string eventsPath;
    // The repeat window, the journal and the MQTT broker.
    PassageSettings passages;
    // The web page and its API; off unless a host is set.
    HttpSettings http;
};

// The annotated video that settings ask for, or "" for none.
std::string annotatedVideoPath(const MonitorSettings& settings);

// The pipeline's readings of one frame. An error of the image library is
// reported on errors with the frame's number and gives no readings.
std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, long frameNumber,
                                          std::ostream& errors);

// Runs the monitor until a recording ends, q is pressed or SIGINT or
// SIGTERM arrives (see stopSignal.h). Throws cv::Exception or
// std::runtime_error, naming the file, when a model, the font, the
// recording, the events file or the output cannot be opened, or the web
// page's address cannot be bound.
MonitorSummary TEST_CAM(const MonitorSettings& settings);

#endif
