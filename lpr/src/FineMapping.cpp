#include "FineMapping.h"

#include "modelLoading.h"

namespace pr {

FineMapping::FineMapping(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
}

cv::Mat FineMapping::FineMappingHorizon(cv::Mat FinedVertical, int leftPadding, int rightPadding)
{
    cv::Mat inputBlob = cv::dnn::blobFromImage(FinedVertical, 1 / 255.0, cv::Size(66, 16), cv::Scalar(0, 0, 0),
                                               false, true);
    net.setInput(inputBlob, "data");
    cv::Mat prob = net.forward();
    CV_Assert(prob.total() >= 2);
    const float* edges = prob.ptr<float>();

    const int cols = FinedVertical.cols;
    int front = static_cast<int>(edges[0] * static_cast<float>(cols));
    int back = static_cast<int>(edges[1] * static_cast<float>(cols));
    front -= leftPadding;
    if (front < 0)
        front = 0;
    back += rightPadding;
    if (back > cols - 1)
        back = cols - 1;

    // A network that sees no plate may put the edges on top of each other
    // or the wrong way round; keep the crop rather than fail the frame.
    if (front >= back)
        return FinedVertical.clone();
    return FinedVertical.colRange(front, back).clone();
}

}  // namespace pr
