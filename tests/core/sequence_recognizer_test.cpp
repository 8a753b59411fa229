#include "Pipeline.h"
#include "SegmentationFreeRecognizer.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const int L = 84;
const int BLANK = 83;

// A 1 x L x T x 1 class-major blob whose step t has its best class
// best[t] with score score[t]; every other class scores 0.01.
cv::Mat sequenceBlob(const std::vector<int>& best, const std::vector<float>& score)
{
    const int T = static_cast<int>(best.size());
    const int dims[] = {1, L, T, 1};
    cv::Mat blob(4, dims, CV_32F, cv::Scalar(0.01f));
    float* data = blob.ptr<float>();
    for (int t = 0; t < T; t++)
        data[best[t] * T + t] = score[t];
    return blob;
}

}  // namespace

TEST(SequenceDecoding, JudgeCharRangeSplitsAtThirtyAndSixtyFour)
{
    const std::vector<std::pair<int, bool>> cases = {
        {0, true}, {30, true}, {31, false}, {40, false}, {63, false}, {64, true}, {65, true}, {82, true}};
    for (const auto& c : cases)
        EXPECT_EQ(pr::judgeCharRange(c.first), c.second) << "id " << c.first;
}

TEST(SequenceDecoding, GreedyCollapseAndLeadingPairRule)
{
    struct Case {
        const char* what;
        std::vector<int> best;
        std::vector<float> score;
        std::string text;
        float confidence;
    };
    const std::vector<Case> cases = {
        {"blanks split, runs merge", {83, 5, 5, 83, 41, 41, 42, 83}, {.9f, .6f, .1f, .9f, .7f, .2f, .8f, .9f},
         "晋AB", (.6f + .7f + .8f) / 3},
        {"a repeat across a blank counts twice", {31, 83, 31}, {.5f, .9f, .7f}, "00", .6f},
        {"a run counts once with its first score", {31, 31}, {.4f, .9f}, "0", .4f},
        {"all blank reads nothing with confidence 0", {83, 83, 83}, {.9f, .9f, .9f}, "", 0.f},
        {"two leading provinces keep the surer", {0, 10, 44}, {.5f, .7f, .9f}, "苏D", .8f},
        {"two leading provinces tie to the first", {0, 10, 44}, {.6f, .6f, .9f}, "京D", .75f},
        {"Z counts as in range", {19, 64, 31}, {.9f, .5f, .7f}, "粤0", .8f},
        {"Y does not", {19, 63, 31}, {.9f, .5f, .7f}, "粤Y0", (.9f + .5f + .7f) / 3},
        {"a single character never triggers the pair rule", {19}, {.3f}, "粤", .3f},
        {"no length limit", {31, 83, 32, 83, 33, 83, 34, 83, 35, 83, 36, 83, 37, 83, 38, 83, 39},
         std::vector<float>(17, .5f), "012345678", .5f},
    };
    for (const auto& c : cases) {
        cv::Mat blob = sequenceBlob(c.best, c.score);
        std::pair<std::string, float> res = pr::decodeResults(blob, pr::CH_PLATE_CODE, 0.f);
        EXPECT_EQ(res.first, c.text) << c.what;
        EXPECT_FALSE(std::isnan(res.second)) << c.what;
        EXPECT_NEAR(res.second, c.confidence, 1e-6) << c.what;
    }
    // The plain overload keeps both leading provinces.
    EXPECT_EQ(pr::decodeResults(sequenceBlob({0, 10, 44}, {.5f, .7f, .9f}), pr::CH_PLATE_CODE), "京苏D");
}

TEST(SequenceDecoding, RejectsAClassCountBeyondTheTable)
{
    const int dims[] = {1, 90, 4, 1};
    cv::Mat blob(4, dims, CV_32F, cv::Scalar(0.f));
    blob.ptr<float>()[88 * 4] = 1.f;
    EXPECT_THROW(pr::decodeResults(blob, pr::CH_PLATE_CODE, 0.f), cv::Exception);
}

TEST(SegmentationFreeRecognizer, FeedsTheTransposedPlateAsRGB)
{
    // The fixture scores "京" by the red mean of each transposed row, "0" by
    // the blue mean, and the blank by 0.5.
    pr::SegmentationFreeRecognizer recognizer(fixture("sequence_colors.prototxt"),
                                             fixture("sequence_colors.caffemodel"));
    cv::Mat plate(36, 140, CV_8UC3);
    plate.colRange(0, 70).setTo(cv::Scalar(0, 0, 255));    // red left half
    plate.colRange(70, 140).setTo(cv::Scalar(255, 0, 0));  // blue right half
    cv::Mat before = plate.clone();

    std::pair<std::string, float> res = recognizer.SegmentationFreeForSinglePlate(plate, pr::CH_PLATE_CODE);
    EXPECT_EQ(res.first, "京0");
    // Full colour scores 1 once scaled by 1/255 (the run's first step may
    // be blended at the colour boundary).
    EXPECT_GT(res.second, 0.9f);
    EXPECT_LE(res.second, 1.f + 1e-4f);
    EXPECT_EQ(cv::norm(plate, before, cv::NORM_INF), 0);

    cv::Mat swapped;
    cv::flip(plate, swapped, 1);
    EXPECT_EQ(recognizer.SegmentationFreeForSinglePlate(swapped, pr::CH_PLATE_CODE).first, "0京");

    // Half-bright red: scaled by 1/255 it stays under the blank's 0.5.
    cv::Mat dim(36, 140, CV_8UC3, cv::Scalar(0, 0, 100));
    std::pair<std::string, float> none = recognizer.SegmentationFreeForSinglePlate(dim, pr::CH_PLATE_CODE);
    EXPECT_EQ(none.first, "");
    EXPECT_EQ(none.second, 0.f);
}
