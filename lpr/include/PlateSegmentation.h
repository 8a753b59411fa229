// Cuts a 140 x 36 plate into seven character positions with a sliding-window
// classifier and a fixed seven-character template, then refines each
// position to the character's own box.
#ifndef PR_PLATESEGMENTATION_H
#define PR_PLATESEGMENTATION_H

#include "PlateInfo.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pr {

class PlateSegmentation {
public:
    const int PLATE_NORMAL = 6;
    const int PLATE_NORMAL_GREEN = 7;
    const int DEFAULT_WIDTH = 20;

    // Loads the window classifier (22 x 22 grey in; scores for letter or
    // digit, no character, Chinese character out).
    PlateSegmentation(std::string prototxt, std::string caffemodel);

    // Appends seven character rectangles of the plate image to Char_rects;
    // appends none when the plate is too small for the window scan.
    void segmentPlatePipline(PlateInfo& plateInfo, int stride, std::vector<cv::Rect>& Char_rects);

    // Scores one window per stride step over the first 135 columns into
    // respones (3 rows: letter/digit, no character, Chinese; one column per
    // window). A plate narrower than 135 pixels or shorter than 2 rows gets
    // no windows. respones must be empty on entry.
    void segmentPlateBySlidingWindows(cv::Mat& plateImage, int windowsWidth, int stride, cv::Mat& respones);

    // Smooths rows 0 and 1 of respones in place (the caller sees them
    // smoothed) and writes the best seven-position placement. When no
    // placement fits, the score is -10 and the position list is empty.
    void templateMatchFinding(const cv::Mat& respones, int windowsWidth,
                              std::pair<float, std::vector<int>>& candidatePts);

    // The network's 1 x 3 scores for one single-channel window.
    cv::Mat classifyResponse(const cv::Mat& cropped);

    // Appends one rectangle per position: the first strip as it is, every
    // other one shrunk to the padded box of the character blob nearest the
    // strip's centre. Fewer than six positions append nothing.
    void refineRegion(cv::Mat& plateImage, const std::vector<int>& candidatePts, const int padding,
                      std::vector<cv::Rect>& rects);

    // Appends the grey, equalised pixels of each rectangle to the record's
    // characters, typed CHINESE, LETTER, then LETTER_NUMS. An empty
    // rectangle gives an empty image.
    void ExtractRegions(PlateInfo& plateInfo, std::vector<cv::Rect>& rects);

private:
    cv::dnn::Net net;
};

// Gaussian smoothing (sigma 3) of size floats in place; taps that fall
// outside (0, size - 1 - windowsSize / 2) are dropped, not re-weighted.
void avgfilter(float* angle_list, int size, int windowsSize);

// The bar chart that drawHist shows, 600 x 100: drawn as histogramChart of
// FastDeskew.h draws it (300 rows, a column per value) and then scaled.
// Empty for no values.
cv::Mat histogramChart(const float* seq, int size);

// histogramChart(seq, size) in a window named name (only when
// debugWindowsAvailable()). No program calls it.
void drawHist(float* seq, int size, const char* name);

// The box reaching left/right/top/bottom pixels from center, clipped so that
// it never includes the last column or row of a bdSize image.
cv::Rect boxFromCenter(const cv::Point center, int left, int right, int top, int bottom, cv::Size bdSize);

// rect re-centred and grown by the four margins, clipped like boxFromCenter.
cv::Rect boxPadding(cv::Rect rect, int left, int right, int top, int bottom, cv::Size bdSize);

// Clamps val into [0, rows].
void computeSafeMargin(int& val, const int& rows);

}  // namespace pr

#endif
