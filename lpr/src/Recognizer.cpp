/*
 * Turns each cut character image into a typed score row for decoding.
 */
#include "Recognizer.h"

namespace pr {

void GeneralRecognizer::SegmentBasedSequenceRecognition(PlateInfo& plateinfo)
{
    for (const auto& char_image : plateinfo.plateChars) {
        std::pair<CharType, cv::Mat> res;
        // Images of 40 pixels or fewer, empty ones included, get INVALID and an empty score Mat.
        if (char_image.second.rows * char_image.second.cols > 40) {
            label code_table = recognizeCharacter(char_image.second);
            res.first = char_image.first;
            code_table.copyTo(res.second);
        } else {
            res.first = INVALID;
        }
        plateinfo.appendPlateCoding(res);
    }
}

}  // namespace pr
