/*
 * Tests how PlateInfo decodes per-position score rows against the character table, how copies
 * behave, and how the table and its named index ranges are laid out. Each decode case appends a
 * coding list to a fresh plate and decodes it with CH_PLATE_CODE. It then compares the returned
 * text and also the name and confidence that decoding stores on the plate.
 */
#include "Pipeline.h"
#include "PlateInfo.h"

#include <gtest/gtest.h>

using pr::CharType;

namespace {

// A 65-class score row with the given (index, score) pairs, zero elsewhere.
cv::Mat scoreRow(std::initializer_list<std::pair<int, float>> scores)
{
    // The 65 columns cover table indices 0 to 64: provinces, digits and letters.
    cv::Mat row = cv::Mat::zeros(1, 65, CV_32F);
    for (const auto& s : scores)
        row.at<float>(0, s.first) = s.second;
    return row;
}

struct DecodeCase {
    const char* what;
    std::vector<std::pair<CharType, cv::Mat>> coding;
    std::string text;
    float confidence;
};

}  // namespace

TEST(PlateInfo, DecodePlateNormalReadsEachPositionWithinItsRange)
{
    // Confidence is the sum of each position's best in-range score divided by seven, whatever the
    // number of positions. A lone letter position takes index 50 at 0.4 because 35 falls in the
    // digit range, giving 0.4 / 7. An INVALID position adds "*" and no score, so six sure
    // characters give 6 / 7.
    const std::vector<DecodeCase> cases = {
        {"empty coding", {}, "", 0.f},
        {"seven sure characters",
         {{pr::CHINESE, scoreRow({{12, 1.f}})},
          {pr::LETTER, scoreRow({{41, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{32, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{33, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{34, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{64, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{40, 1.f}})}},
         "皖A123Z9", 1.f},
        {"an invalid position counts zero but still divides by seven",
         {{pr::CHINESE, scoreRow({{0, 1.f}})},
          {pr::INVALID, cv::Mat()},
          {pr::LETTER_NUMS, scoreRow({{31, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{31, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{31, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{31, 1.f}})},
          {pr::LETTER_NUMS, scoreRow({{31, 1.f}})}},
         "京*00000", 6.f / 7.f},
        {"a letter position never yields a digit",
         {{pr::LETTER, scoreRow({{35, 0.9f}, {50, 0.4f}})}}, "K", 0.4f / 7.f},
        {"a Chinese position never yields a digit or letter",
         {{pr::CHINESE, scoreRow({{40, 0.9f}, {64, 0.8f}, {30, 0.3f}})}}, "新", 0.3f / 7.f},
        {"equal scores take the lowest index",
         {{pr::LETTER_NUMS, scoreRow({{50, 0.5f}, {45, 0.5f}})}}, "E", 0.5f / 7.f},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh plate because decoding adds to the confidence already
        // stored, as the next test shows.
        pr::PlateInfo plate{cv::Mat(), cv::Rect()};
        for (const auto& entry : c.coding)
            plate.appendPlateCoding(entry);
        EXPECT_EQ(plate.decodePlateNormal(pr::CH_PLATE_CODE), c.text) << c.what;
        EXPECT_EQ(plate.getPlateName(), c.text) << c.what;
        EXPECT_NEAR(plate.confidence, c.confidence, 1e-6) << c.what;
    }
}

TEST(PlateInfo, DecodeAddsToThePreviousConfidence)
{
    pr::PlateInfo plate{cv::Mat(), cv::Rect()};
    plate.confidence = 0.7f;
    plate.appendPlateCoding({pr::LETTER_NUMS, scoreRow({{31, 0.7f}})});
    plate.decodePlateNormal(pr::CH_PLATE_CODE);
    // The prior 0.7 joins the sum before the division: (0.7 + 0.7) / 7 = 0.2.
    EXPECT_NEAR(plate.confidence, 0.2f, 1e-6);
}

TEST(PlateInfo, CopiesShareNoImageSlotAfterSetPlateImage)
{
    cv::Mat original(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    pr::PlateInfo first(original, cv::Rect(1, 2, 3, 4));
    // Replacing the copy's image must leave the source's image data and rectangle untouched, along
    // with its default confidence 0, empty name and UNKNOWN type.
    pr::PlateInfo second = first;
    second.setPlateImage(cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9)));
    EXPECT_EQ(first.getPlateImage().data, original.data);
    EXPECT_EQ(first.getPlateRect(), cv::Rect(1, 2, 3, 4));
    EXPECT_EQ(first.confidence, 0.f);
    EXPECT_EQ(first.getPlateName(), "");
    EXPECT_EQ(first.getPlateType(), pr::UNKNOWN);
}

TEST(PlateInfo, CharacterTableHasTheNetworksIndexSpace)
{
    // 83 entries, so the blank class checked below sits at index 83, just past the table.
    ASSERT_EQ(pr::CH_PLATE_CODE.size(), 83u);
    const std::vector<std::pair<int, std::string>> anchors = {
        {0, "京"}, {30, "新"}, {31, "0"}, {40, "9"}, {41, "A"}, {48, "H"}, {49, "J"},
        {53, "N"}, {54, "P"}, {64, "Z"}, {65, "港"}, {68, "警"}, {70, "挂"}, {82, "空"}};
    for (const auto& a : anchors)
        EXPECT_EQ(pr::CH_PLATE_CODE[a.first], a.second) << "index " << a.first;
    // Digits and letters are one byte each; the Chinese entries are three bytes of UTF-8.
    for (int i = 31; i <= 64; i++)
        EXPECT_EQ(pr::CH_PLATE_CODE[i].size(), 1u) << "index " << i;
    for (int i : {0, 30, 65, 82})
        EXPECT_EQ(pr::CH_PLATE_CODE[i].size(), 3u) << "index " << i;
}

TEST(PlateInfo, NamedRangesCoverTheTableInOrder)
{
    // Each range starts right after the previous one; the blank follows the table.
    const std::vector<std::pair<int, int>> ranges = {{pr::PROVINCE_FIRST, pr::PROVINCE_LAST},
                                                     {pr::DIGIT_FIRST, pr::DIGIT_LAST},
                                                     {pr::LETTER_FIRST, pr::LETTER_LAST},
                                                     {pr::SPECIAL_FIRST, pr::SPECIAL_LAST}};
    // next holds the index at which each range must start. After the loop it is one past the last
    // special entry, and it must equal both the table size and BLANK_CLASS.
    int next = 0;
    for (const auto& range : ranges) {
        EXPECT_EQ(range.first, next);
        next = range.second + 1;
    }
    EXPECT_EQ(static_cast<size_t>(next), pr::CH_PLATE_CODE.size());
    EXPECT_EQ(pr::BLANK_CLASS, next);
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::PROVINCE_LAST], "新");
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::DIGIT_FIRST], "0");
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::DIGIT_LAST], "9");
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::LETTER_FIRST], "A");
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::LETTER_LAST], "Z");
    EXPECT_EQ(pr::CH_PLATE_CODE[pr::SPECIAL_FIRST], "港");
}
