#include "CNNRecognizer.h"

#include "modelLoading.h"

namespace pr {

CNNRecognizer::CNNRecognizer(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
}

label CNNRecognizer::recognizeCharacter(cv::Mat)
{
    CV_Error(cv::Error::StsNotImplemented, "segmentation-based method: not built yet");
}

}  // namespace pr
