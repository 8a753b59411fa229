// The monitor's main loop: frames from the reader through recognition and
// tracking onto the screen (or into a video when there is no screen).
#ifndef MONITOR_MAINLOOP_H
#define MONITOR_MAINLOOP_H

#include "CvxText.h"
#include "Pipeline.h"
#include "tracker.h"

#include <opencv2/core.hpp>

#include <ostream>
#include <string>
#include <vector>

struct MonitorSettings {
    std::string videoPath = "gate.avi";
    std::string modelDirectory = "model";
    std::string fontPath = "./simhei.ttf";
    // No window and no keys; the annotated frames go to outputPath.
    bool headless = false;
    // Where the annotated frames are written; empty: only when headless,
    // to "lpr_result.avi".
    std::string outputPath;
};

struct MonitorSummary {
    int frames = 0;
    double seconds = 0;
    bool recordingEnded = false;  // false when the user quit with q
    std::string outputPath;       // the annotated video written, if any
    std::vector<std::string> sitePlates;
    std::vector<std::string> siteDescriptions;
    std::vector<std::string> otherPlates;
};

// Converts the multibyte string src into a new wide string in dest (the
// caller releases it with delete[]), in the character-type locale named by
// locale, or in "C.UTF-8" when that locale is not installed. Returns 0 on
// success; -1 when the text cannot be converted (dest null) or is empty.
// A null src gives a null dest and 0.
int ToWchar(const char* src, wchar_t*& dest, const char* locale = "zh_CN.utf8");

// Draws text (UTF-8) through ToWchar; false when it could not be drawn.
bool drawUtf8(CvxText& text, cv::Mat& image, const std::string& utf8, cv::Point pos, cv::Scalar color);

// Draws this frame's readings with their rectangles, the confirmed lists
// and the captions onto frame.
void drawOverlay(cv::Mat& frame, CvxText& text, const std::vector<FrameReading>& readings,
                 const PlateTracker& tracker, const std::vector<std::vector<std::string>>& info);

// The pipeline's readings of one frame. An error of the image library is
// reported on errors with the frame's number and gives no readings.
std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, int frameNumber,
                                          std::ostream& errors);

// Runs the monitor until the recording ends or q is pressed. Throws
// cv::Exception or std::runtime_error, naming the file, when a model, the
// font, the recording or the output cannot be opened.
MonitorSummary TEST_CAM(const MonitorSettings& settings);

#endif
