/*
 * Loads a Caffe character classifier and turns one character crop into its raw score blob. The
 * network is checked once at construction on an input of the character size, and each answer is
 * checked again, so a reader of the scores can rely on at least CHARACTER_CLASSES floats.
 */
#include "CNNRecognizer.h"

#include "CharacterTable.h"
#include "modelLoading.h"

#include <opencv2/imgproc.hpp>

namespace pr {

namespace {

// Scores the decoder reads: provinces, digits and letters of the table.
const int CHARACTER_CLASSES = LETTER_LAST + 1;

}  // namespace

CNNRecognizer::CNNRecognizer(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
    checkNetworkAnswer(net, {1, 1, CHAR_INPUT_H, CHAR_INPUT_W}, prototxt, caffemodel,
                       "at least " + std::to_string(CHARACTER_CLASSES) + " scores",
                       [](const cv::Mat& scores) { return static_cast<int>(scores.total()) >= CHARACTER_CLASSES; });
}

label CNNRecognizer::recognizeCharacter(cv::Mat charImage)
{
    if (charImage.empty())
        CV_Error(cv::Error::StsBadArg, "recognizeCharacter: the character image is empty");
    cv::Mat grey = charImage;
    if (charImage.channels() == 3)
        cv::cvtColor(charImage, grey, cv::COLOR_BGR2GRAY);

    // Pixels are scaled to 0..1. With crop set, the image is resized, keeping its aspect ratio,
    // until it covers the input size, and the centre is cut out.
    cv::Mat inputBlob = cv::dnn::blobFromImage(grey, 1 / 255.0, cv::Size(CHAR_INPUT_W, CHAR_INPUT_H),
                                               cv::Scalar(0, 0, 0, 0), false, true);
    net.setInput(inputBlob, "data");
    cv::Mat scores = net.forward();
    // The decoder reads these scores; a smaller answer would be read past its end.
    if (scores.type() != CV_32F || static_cast<int>(scores.total()) < CHARACTER_CLASSES)
        CV_Error(cv::Error::StsBadSize, "the character network must answer at least " +
                                            std::to_string(CHARACTER_CLASSES) + " float scores");
    return scores;
}

}  // namespace pr
