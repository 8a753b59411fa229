// Per-character recogniser backed by a small classification network.
#ifndef PR_CNNRECOGNIZER_H
#define PR_CNNRECOGNIZER_H

#include "Recognizer.h"

#include <opencv2/dnn.hpp>

#include <string>

namespace pr {

class CNNRecognizer : public GeneralRecognizer {
public:
    const int CHAR_INPUT_W = 14;
    const int CHAR_INPUT_H = 30;

    CNNRecognizer(std::string prototxt, std::string caffemodel);
    label recognizeCharacter(cv::Mat charImage) override;

private:
    cv::dnn::Net net;
};

}  // namespace pr

#endif
