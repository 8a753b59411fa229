// The result overlay: this frame's readings, the confirmed lists and the
// captions, drawn in Chinese onto the frame.
#ifndef MONITOR_OVERLAY_H
#define MONITOR_OVERLAY_H

#include "CvxText.h"
#include "monitorTypes.h"
#include "tracker.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

extern const char* const CAPTION_LIVE;
extern const char* const CAPTION_SITE;
extern const char* const CAPTION_OTHER;

// Converts the multibyte string src into a new wide string in dest (the
// caller releases it with delete[]), in the character-type locale named by
// locale, or in "C.UTF-8" when that locale is not installed; the process
// locale is not changed. Returns 0 on
// success; -1 when the text cannot be converted (dest null) or is empty.
// A null src gives a null dest and 0.
int ToWchar(const char* src, wchar_t*& dest, const char* locale = "zh_CN.utf8");

// Releases a wide string made by ToWchar when it leaves scope.
struct WideText {
    wchar_t* text = nullptr;
    WideText() = default;
    explicit WideText(const std::string& utf8) { ToWchar(utf8.c_str(), text); }
    ~WideText() { delete[] text; }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
};

// Draws text (UTF-8) through ToWchar; false when it could not be drawn.
bool drawUtf8(CvxText& text, cv::Mat& image, const std::string& utf8, cv::Point pos, cv::Scalar color);

// Draws this frame's readings with their rectangles, the confirmed lists
// and the captions onto frame.
void drawOverlay(cv::Mat& frame, CvxText& text, const std::vector<LprResult>& readings,
                 const PlateTracker& tracker, const std::vector<std::vector<std::string>>& info);

#endif
