// Reads a whole plate as one sequence with a greedy decoder.
#ifndef PR_SEGMENTATIONFREERECOGNIZER_H
#define PR_SEGMENTATIONFREERECOGNIZER_H

#include "CharacterTable.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pr {

class SegmentationFreeRecognizer {
public:
    const int CHAR_INPUT_W = 14;
    const int CHAR_INPUT_H = 30;
    const int CHAR_LEN = BLANK_CLASS + 1;

    SegmentationFreeRecognizer(std::string prototxt, std::string caffemodel);

    // Text and confidence of a BGR plate image (140 x 36 in the pipeline).
    std::pair<std::string, float> SegmentationFreeForSinglePlate(cv::Mat Image, std::vector<std::string> mapping_table);

private:
    cv::dnn::Net net;
};

// Greedy decoding of a 1 x L x T x 1 class-major score blob (blank = L - 1).
// thres is accepted and ignored. With no character left the confidence is 0.
std::pair<std::string, float> decodeResults(cv::Mat code_table, std::vector<std::string> mapping_table, float thres);
// The same collapse without confidence and without the leading-pair rule.
// No program calls it.
std::string decodeResults(cv::Mat code_table, std::vector<std::string> mapping_table);
// True for provinces (0..30) and for 64 ("Z") and above.
bool judgeCharRange(int id);

}  // namespace pr

#endif
