#include "SegmentationFreeRecognizer.h"

#include "CharacterTable.h"
#include "modelLoading.h"

namespace pr {

namespace {

// The plate transposed: its length runs down the rows.
const cv::Size SEQUENCE_INPUT_SIZE(40, 160);

}  // namespace

SegmentationFreeRecognizer::SegmentationFreeRecognizer(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
    checkNetworkAnswer(net, {1, 3, SEQUENCE_INPUT_SIZE.height, SEQUENCE_INPUT_SIZE.width}, prototxt, caffemodel,
                       "1 x " + std::to_string(CHAR_LEN) + " x steps x 1 scores", [this](const cv::Mat& scores) {
                           return scores.dims == 4 && scores.size[0] == 1 && scores.size[1] == CHAR_LEN &&
                                  scores.size[2] >= 1 && scores.size[3] == 1;
                       });
}

bool judgeCharRange(int id)
{
    // "Z", the last letter, counts with the specials.
    return id <= PROVINCE_LAST || id >= LETTER_LAST;
}

namespace {

// Step-wise argmax of a 1 x L x T x 1 class-major blob, collapsed: blanks
// dropped, runs counted once. Each kept step carries its class's score.
std::vector<std::pair<int, float>> collapseSteps(const cv::Mat& code_table, size_t tableSize)
{
    CV_Assert(code_table.dims == 4 && code_table.type() == CV_32F);
    const int labellength = code_table.size[1];
    // Every class but the blank must name a table entry.
    if (labellength < 1 || static_cast<size_t>(labellength - 1) > tableSize)
        CV_Error(cv::Error::StsBadSize, "sequence network scores " + std::to_string(labellength) +
                                            " classes, the character table has " + std::to_string(tableSize));
    const int sequencelength = code_table.size[2];
    CV_Assert(code_table.isContinuous());
    const float* scores = code_table.ptr<float>();  // scores[c * T + t]

    std::vector<std::pair<int, float>> seq_decode_res;
    int previous = -1;
    for (int t = 0; t < sequencelength; t++) {
        int best = 0;
        for (int c = 1; c < labellength; c++)
            if (scores[c * sequencelength + t] > scores[best * sequencelength + t])
                best = c;
        if (best != labellength - 1 && best != previous)
            seq_decode_res.emplace_back(best, scores[best * sequencelength + t]);
        previous = best;
    }
    return seq_decode_res;
}

}  // namespace

std::pair<std::string, float> decodeResults(cv::Mat code_table, std::vector<std::string> mapping_table, float thres)
{
    (void)thres;
    const std::vector<std::pair<int, float>> seq_decode_res = collapseSteps(code_table, mapping_table.size());

    std::string name;
    float sum_confidence = 0;
    int plate_lenghth = 0;
    size_t first = 0;
    // Two leading provinces (or specials) cannot both be right: keep the
    // more confident one.
    if (seq_decode_res.size() >= 2 && judgeCharRange(seq_decode_res[0].first) &&
        judgeCharRange(seq_decode_res[1].first)) {
        const auto& kept = seq_decode_res[1].second > seq_decode_res[0].second ? seq_decode_res[1] : seq_decode_res[0];
        name += mapping_table[kept.first];
        sum_confidence += kept.second;
        plate_lenghth++;
        first = 2;
    }
    for (size_t i = first; i < seq_decode_res.size(); i++) {
        name += mapping_table[seq_decode_res[i].first];
        sum_confidence += seq_decode_res[i].second;
        plate_lenghth++;
    }
    // No character at all reads as no confidence, not as 0/0.
    const float confidence = plate_lenghth > 0 ? sum_confidence / static_cast<float>(plate_lenghth) : 0.f;
    return {name, confidence};
}

std::string decodeResults(cv::Mat code_table, std::vector<std::string> mapping_table)
{
    std::string name;
    for (const auto& step : collapseSteps(code_table, mapping_table.size()))
        name += mapping_table[step.first];
    return name;
}

std::pair<std::string, float> SegmentationFreeRecognizer::SegmentationFreeForSinglePlate(
    cv::Mat Image, std::vector<std::string> mapping_table)
{
    cv::Mat transposed = Image.t();
    cv::Mat inputBlob = cv::dnn::blobFromImage(transposed, 1 / 255.0, SEQUENCE_INPUT_SIZE, cv::Scalar(0, 0, 0), true,
                                               true);
    net.setInput(inputBlob, "data");
    cv::Mat char_prob_mat = net.forward();
    return decodeResults(char_prob_mat, mapping_table, 0.00);
}

}  // namespace pr
