#include "PlateSegmentation.h"

#include "modelLoading.h"

namespace pr {

PlateSegmentation::PlateSegmentation(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
}

void PlateSegmentation::segmentPlatePipline(PlateInfo&, int, std::vector<cv::Rect>&)
{
    CV_Error(cv::Error::StsNotImplemented, "segmentation-based method: not built yet");
}

void PlateSegmentation::ExtractRegions(PlateInfo&, std::vector<cv::Rect>&)
{
    CV_Error(cv::Error::StsNotImplemented, "segmentation-based method: not built yet");
}

}  // namespace pr
