// lpr_monitor: watches the gate of a vehicle park.
//
// Runs in a working directory holding model/ and simhei.ttf.
// Environment:
//   LPR_VIDEO      a recording file (default gate.avi), a camera (/dev/videoN
//                  or an index) or a stream URL (rtsp://, http://, tcp://, ...)
//   LPR_HEADLESS   1: no window even when a display is available
//   LPR_OUTPUT     annotated video (default lpr_result.avi when headless;
//                  /dev/null: none)
//   LPR_REPORT     JSON report of the run, written at the end
//   LPR_EVENTS     file or FIFO that gets one JSON line per passage
//   LPR_REPEAT_S, LPR_DB, LPR_SNAPSHOTS, LPR_RETAIN_DAYS, LPR_MQTT, LPR_GATE,
//   LPR_MQTT_USER, LPR_MQTT_PASSWORD_FILE, LPR_MQTT_CAFILE: passages, their
//                  journal and their publishing (see passageSettings.h)
//   LPR_HTTP       ADDRESS:PORT (127.0.0.1:8080): serve the live picture, the
//                  passages and the figures to a browser; LPR_HTTP_FPS (the
//                  stream's frames per second, default 5) and
//                  LPR_HTTP_TOKEN_FILE (a token that every request must
//                  carry), see webServer.h
//   LPR_WHITELIST  the park's vehicles (default whitelist.csv; without it the
//                  built-in demo list)
// Standard output: the tracker's comparison and reading lines. Standard
// error: progress, problems and, at the end, the figures and confirmed plates.
// SIGINT and SIGTERM end the run as the end of a recording does.
// Exit status: 0 for a run to its end; 1 when the monitor cannot start or
// its report cannot be written (after the summary); 2 when the run went to
// its end but frames of the recording could not be read.

#include "annotatedVideo.h"
#include "journalLock.h"
#include "mainLoop.h"
#include "passageSettings.h"
#include "report.h"
#include "display.h"
#include "stopSignal.h"
#include "videoSource.h"
#include "whitelist.h"
#include "writable.h"

#include <opencv2/core/utils/logger.hpp>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// The run went to its end, but frames of the recording could not be read.
const int FRAMES_LOST = 2;

std::string environment(const char* name, const std::string& fallback = "")
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Runs before the constructors of the shared libraries, which take a good
// part of a second: a SIGTERM then would otherwise kill the process.
void installBeforeLibraries()
{
    installStopHandlers();
}

__attribute__((used, section(".preinit_array"))) void (*const installEarly)() = installBeforeLibraries;

const char* signalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
}

}  // namespace

int main()
{
    // The locale of the environment, set once before any thread starts:
    // setlocale is not safe while other threads run.
    setlocale(LC_ALL, "");
    // Our own messages name what failed; the library's warnings would repeat
    // them. FFmpeg's own lines ("Connection refused" at every attempt, one
    // per damaged frame) are silenced too, unless asked for by the variable
    // that the image library reads for them.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);  // AV_LOG_QUIET

    MonitorSettings settings;
    settings.videoPath = environment("LPR_VIDEO", DEFAULT_VIDEO_SOURCE);
    settings.outputPath = environment("LPR_OUTPUT");
    settings.eventsPath = environment("LPR_EVENTS");
    // Decided before any window call: the window library aborts without a display.
    const std::string headless = environment("LPR_HEADLESS");
    settings.headless = headless == "1" || !ui::displayAvailable();
    const std::string reportPath = environment("LPR_REPORT");

    try {
        // A value meant as "yes" would otherwise open the window, and write no video.
        if (!headless.empty() && headless != "0" && headless != "1")
            throw std::runtime_error("LPR_HEADLESS must be 1 (no window) or 0, not \"" + headless + "\"");
        const VideoSource videoSource = parseVideoSource(settings.videoPath);
        const std::string recordingPath = videoSource.kind == SourceKind::File ? videoSource.filePath() : "";
        const std::string videoPath = annotatedVideoPath(settings);
        if (!recordingPath.empty()) {
            // A FIFO named as a recording would hold the reader in its open,
            // where no stop signal reaches it.
            requireNoFifo(recordingPath, "the recording");
            // Watching the last annotated video again, say, must not overwrite it.
            requireNotTheRecording(reportPath, "the report", recordingPath);
            requireNotTheRecording(videoPath, "the annotated video", recordingPath);
            requireNotTheRecording(settings.eventsPath, "the events", recordingPath);
        }
        if (!reportPath.empty())
            requireWritable(reportPath, "the report");
        if (!videoPath.empty()) {
            requireWritable(videoPath, "the annotated video");
            requireVideoWritable(videoPath);
        }
        // The font library's open of a FIFO would wait for a writer, where
        // no stop signal reaches.
        requireNoFifo(settings.fontPath, "the font");
        const std::string whitelistPath = environment("LPR_WHITELIST", "whitelist.csv");
        requireRegularIfPresent(whitelistPath, "the whitelist file");
        loadWhitelist(whitelistPath, std::cerr);
        settings.passages = passageSettingsFromEnvironment();
        if (!recordingPath.empty())
            requireNotTheRecording(settings.passages.journalPath, "the journal", recordingPath);
        // /dev/null, as for the video, would fail at the first passage (and
        // SQLite, run as root, would leave its files beside it in /dev).
        if (!settings.passages.journalPath.empty())
            requireRegularIfPresent(settings.passages.journalPath, "the journal (LPR_DB; LPR_DB= turns it off)");
        requireSeparateOutputs({{settings.passages.journalPath, "the journal (LPR_DB)"},
                                {reportPath, "the report (LPR_REPORT)"},
                                {videoPath, "the annotated video (LPR_OUTPUT)"},
                                {settings.eventsPath, "the events (LPR_EVENTS)"}});
        settings.http = httpSettingsFromEnvironment();
        const JournalLock journalLock(settings.passages.journalPath);

        const MonitorSummary summary = TEST_CAM(settings);
        if (summary.stopSignal)
            std::cerr << "lpr_monitor: stopped by " << signalName(summary.stopSignal) << "\n";
        // The summary comes first: whatever fails below, the run's figures
        // and plates are on standard error.
        std::cerr << summaryText(summary);
        if (!summary.outputPath.empty())
            std::cerr << "lpr_monitor: annotated video: " << summary.outputPath
                      << (summary.outputCut ? " (cut short: its disk is full)" : "") << "\n";
        else if (!videoPath.empty() && !summary.outputCut)
            std::cerr << "lpr_monitor: no frame was recognised, so no annotated video was written\n";
        if (!reportPath.empty()) {
            writeReport(reportPath, summary);
            std::cerr << "lpr_monitor: report: " << reportPath << "\n";
        }
        // A video that lacks frames, or a journal that lacks passages, is an
        // output that failed, as a report that could not be written is.
        if (summary.outputCut)
            return 1;
        if (summary.passages.journalWaiting > 0)
            return 1;
        if (summary.figures.framesLost())
            return FRAMES_LOST;
    } catch (const cv::Exception& e) {
        std::cerr << "lpr_monitor: " << e.err << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "lpr_monitor: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
