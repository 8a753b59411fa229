// lpr_monitor: watches the gate of a vehicle park on a recorded video.
//
// Runs in a working directory holding model/, simhei.ttf and the recording.
// Environment:
//   LPR_VIDEO     the recording (default gate.avi)
//   LPR_HEADLESS  1: no window even when a display is available
//   LPR_OUTPUT    annotated video (default lpr_result.avi when headless)
//   LPR_REPORT    JSON report of the run, written at the end
// A whitelist.csv in the working directory replaces the built-in whitelist.
// Standard output: the tracker's comparison and reading lines.

#include "mainLoop.h"
#include "report.h"
#include "display.h"
#include "whitelist.h"

#include <opencv2/core/utils/logger.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

std::string environment(const char* name, const std::string& fallback = "")
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

}  // namespace

int main()
{
    // Our own messages name what failed; the library's warnings would repeat them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);

    MonitorSettings settings;
    settings.videoPath = environment("LPR_VIDEO", "gate.avi");
    settings.outputPath = environment("LPR_OUTPUT");
    // Decided before any window call: the window library aborts without a display.
    settings.headless = environment("LPR_HEADLESS") == "1" || !util::displayAvailable();
    const std::string reportPath = environment("LPR_REPORT");

    try {
        loadWhitelist("whitelist.csv", std::cerr);
        const MonitorSummary summary = TEST_CAM(settings);
        if (!reportPath.empty())
            writeReport(reportPath, summary);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", summary.seconds);
        std::cerr << "lpr_monitor: " << summary.frames << " frames in " << seconds << " s";
        if (!summary.outputPath.empty())
            std::cerr << "; annotated video: " << summary.outputPath;
        std::cerr << "\n";
    } catch (const cv::Exception& e) {
        std::cerr << "lpr_monitor: " << e.err << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "lpr_monitor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
