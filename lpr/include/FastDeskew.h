// Slant estimate from local structure directions and its shear correction.
// No program calls any function of this header.
#ifndef PR_FASTDESKEW_H
#define PR_FASTDESKEW_H

#include <opencv2/core.hpp>

#include <vector>

namespace pr {

// Peak positions of the direction histogram outside [ANGLE_MIN, ANGLE_MAX]
// are folded before they become a correction angle.
const int ANGLE_MIN = 30;
const int ANGLE_MAX = 150;
const int PLATE_H = 36;
const int PLATE_W = 136;

// trunc(180 * atan2(x, y) / pi) in whole degrees, -180 to 180 (note the
// argument order).
int angle(float x, float y);

// Moving average of windowsSize values: n - windowsSize + 1 means, no
// padding. A window below 1 or beyond n + 1 gives an empty list.
std::vector<float> avgfilter(std::vector<float> angle_list, int windowsSize);

// The bar chart that drawHist shows: 300 rows and a column per value, each
// a white bar from the bottom, 300 pixels for the largest value and in
// proportion for the others. Values that are not positive or not finite,
// and every value when the largest is not positive, draw no bar. Empty
// for no values.
cv::Mat histogramChart(const std::vector<float>& seq);

// histogramChart(seq) in the window "vis" (only when debugWindowsAvailable()).
void drawHist(std::vector<float> seq);

// Shifts the top and bottom edges sideways by h * sin(angle) so that a plate
// slanted by angle degrees stands upright; the width grows by h * tan(|angle|).
// When that would leave no column the input is returned (as a copy).
cv::Mat correctPlateImage(cv::Mat skewPlate, float angle, float maxAngle);

// Estimates the slant from the second eigenvectors of the structure tensor,
// sampled every blockSize pixels, and corrects it. The result has the input's
// height, channel count and depth.
cv::Mat fastdeskew(cv::Mat skewImage, int blockSize);

}  // namespace pr

#endif
