// Cuts a 140 x 36 plate into seven character positions with a sliding-window
// classifier and a fixed seven-character template.
#ifndef PR_PLATESEGMENTATION_H
#define PR_PLATESEGMENTATION_H

#include "PlateInfo.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <vector>

namespace pr {

class PlateSegmentation {
public:
    const int PLATE_NORMAL = 6;
    const int PLATE_NORMAL_GREEN = 7;
    const int DEFAULT_WIDTH = 20;

    PlateSegmentation(std::string prototxt, std::string caffemodel);

    void segmentPlatePipline(PlateInfo& plateInfo, int stride, std::vector<cv::Rect>& Char_rects);
    void ExtractRegions(PlateInfo& plateInfo, std::vector<cv::Rect>& rects);

private:
    cv::dnn::Net net;
};

}  // namespace pr

#endif
