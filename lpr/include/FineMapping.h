// Trims a plate crop to the plate's edges.
#ifndef PR_FINEMAPPING_H
#define PR_FINEMAPPING_H

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>

namespace pr {

class FineMapping {
public:
    FineMapping() = default;
    FineMapping(std::string prototxt, std::string caffemodel);

    // Threshold-and-line-fit vertical refinement to a 136 x 36 plate.
    static cv::Mat FineMappingVertical(cv::Mat InputProposal, int sliceNum, int upper, int lower,
                                       int windows_size);

    // Cuts the columns between the network's predicted left and right edges,
    // widened by the two margins (pixels of the input). When the corrected
    // bounds leave no column the input is returned unchanged.
    cv::Mat FineMappingHorizon(cv::Mat FinedVertical, int leftPadding, int rightPadding);

private:
    cv::dnn::Net net;
};

}  // namespace pr

#endif
