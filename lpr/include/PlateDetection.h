// Finds plate candidates in a colour frame with a boosted cascade.
#ifndef PR_PLATEDETECTION_H
#define PR_PLATEDETECTION_H

#include "PlateInfo.h"

#include <opencv2/objdetect.hpp>

#include <string>
#include <vector>

namespace pr {

class PlateDetection {
public:
    // Loads the cascade; throws cv::Exception naming the file when it cannot.
    explicit PlateDetection(std::string filename_cascade);
    PlateDetection() = default;  // no program calls it
    void LoadModel(std::string filename_cascade);

    // Appends one record per candidate: a deep-copied crop of InputImage and
    // the widened, merged box. min_w and max_w bound the search window width.
    void plateDetectionRough(cv::Mat InputImage, std::vector<pr::PlateInfo>& plateInfos, int min_w, int max_w);

private:
    cv::CascadeClassifier cascade;
};

// The widening a detected box gets before merging: 15 % of its width on each
// side and 25 % of its height above and below, kept off the frame's last
// row and column.
cv::Rect widenDetection(cv::Rect box, int rows, int cols);

// Boxes that overlap or touch (even at a corner) become one: the bounding
// box of each connected group, in the contour finder's order.
std::vector<cv::Rect> mergeTouchingBoxes(const std::vector<cv::Rect>& boxes, cv::Size frameSize);

}  // namespace pr

#endif
