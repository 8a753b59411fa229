// What one run of the monitor watches, loads and writes, as main gathers it
// from the environment.
#ifndef MONITOR_MONITORSETTINGS_H
#define MONITOR_MONITORSETTINGS_H

#include "httpSettings.h"
#include "passageSettings.h"
#include "videoSource.h"

#include <string>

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

#endif
