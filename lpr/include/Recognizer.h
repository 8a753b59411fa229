// The abstract per-character recogniser of the segmentation-based method.
#ifndef PR_RECOGNIZER_H
#define PR_RECOGNIZER_H

#include "PlateInfo.h"

#include <opencv2/core.hpp>

namespace pr {

typedef cv::Mat label;

class GeneralRecognizer {
public:
    virtual ~GeneralRecognizer() = default;
    virtual label recognizeCharacter(cv::Mat charImage) = 0;
    void SegmentBasedSequenceRecognition(PlateInfo& plateinfo);
};

}  // namespace pr

#endif
