// Trims a plate crop to the plate's edges.
#ifndef PR_FINEMAPPING_H
#define PR_FINEMAPPING_H

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pr {

// Working size of the vertical refinement and the rows of padding added
// above and below it before the warp.
const int FINEMAPPING_H = 60;
const int FINEMAPPING_W = 140;
const int PADDING_UP_DOWN = 30;

// The vertical refinement's line fit; no program calls it. Heights at x = 0
// and x = 139 of the line fitted through pts, shifted into the padded
// working image and by zeroadd; k receives the slope. With fewer than three
// points, or a vertical line, both heights are zeroadd and k is left
// unchanged.
std::pair<int, int> FitLineRansac(std::vector<cv::Point> pts, float& k, int zeroadd = 0);

// The columns [start, end) FineMappingHorizon keeps of a crop cols wide for
// the predicted edges left and right (fractions of the width): each edge
// times cols in single precision, truncated, widened by its margin and
// clamped to the crop, so that the crop's last column is never kept. Empty
// when an edge is not a number or no column is left.
cv::Range trimmedColumns(float left, float right, int cols, int leftPadding, int rightPadding);

// Outlines rect in green into image. No program calls it.
void drawRect(cv::Mat image, cv::Rect rect);

class FineMapping {
public:
    FineMapping() = default;  // no program calls it
    FineMapping(std::string prototxt, std::string caffemodel);

    // Threshold-and-line-fit vertical refinement to a 136 x 36 plate with the
    // input's channel count; no program calls it. The caller's pixels are
    // never changed. With a sliceNum of 1 the single step uses the offset
    // lower; with 0 or less no blob is searched and both lines fall back to
    // the image's top rows.
    static cv::Mat FineMappingVertical(cv::Mat InputProposal, int sliceNum, int upper, int lower,
                                       int windows_size);

    // Cuts the columns between the network's predicted left and right edges,
    // widened by the two margins (pixels of the input): trimmedColumns. When
    // that leaves no column, or an edge is not a number, the input is
    // returned untrimmed.
    cv::Mat FineMappingHorizon(cv::Mat FinedVertical, int leftPadding, int rightPadding);

private:
    cv::dnn::Net net;
};

}  // namespace pr

#endif
