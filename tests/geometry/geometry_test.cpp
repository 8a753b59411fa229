// The two geometric refinements: vertical fine mapping with its line fit,
// and the fast deskew with its angle helpers and correction warp; and the
// library's debug charts.
#include "DebugWindows.h"
#include "FastDeskew.h"
#include "FineMapping.h"
#include "PlateSegmentation.h"
#include "display.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The debug windows are shown whenever a display can take them, as a program
// that wants them would ask (see CMakeLists.txt for the display each run has).
const bool windowCheckSet = (pr::setDebugWindowCheck(ui::displayAvailable), true);

// A 140 x 60 black working image with white blobs: resizing it to the
// working size changes nothing, so the blobs are found as drawn.
cv::Mat blobImage(const std::vector<cv::Rect>& blobs, int type = CV_8UC1)
{
    cv::Mat img(60, 140, type, cv::Scalar::all(0));
    for (const cv::Rect& r : blobs)
        cv::rectangle(img, r, cv::Scalar::all(255), cv::FILLED);
    return img;
}

// Five blobs of the given size in a row, tops at y = 15.
std::vector<cv::Rect> row(cv::Size size)
{
    std::vector<cv::Rect> blobs;
    for (int i = 0; i < 5; i++)
        blobs.emplace_back(10 + 25 * i, 15, size.width, size.height);
    return blobs;
}

cv::Mat vertical(const cv::Mat& img, int sliceNum = 3, std::string* out = nullptr)
{
    testing::internal::CaptureStdout();
    cv::Mat res = pr::FineMapping::FineMappingVertical(img, sliceNum, -5, -15, 31);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out)
        *out = printed;
    return res;
}

}  // namespace

TEST(FitLineRansac, FitsHeightsAtBothEdgesShiftedIntoThePaddedImage)
{
    std::vector<cv::Point> pts{{0, 10}, {20, 20}, {40, 30}, {100, 60}};
    float k = 7.0f;
    auto h = pr::FitLineRansac(pts, k, -1);
    EXPECT_NEAR(k, 0.5f, 1e-3);
    EXPECT_EQ(h.first, 10 + 30 - 1);
    EXPECT_EQ(h.second, static_cast<int>(0.5f * 139 + 10) + 30 - 1);   // 79 + 29
}

TEST(FitLineRansac, TooFewPointsOrAVerticalLineFallBackToTheOffset)
{
    struct Case {
        std::vector<cv::Point> pts;
        int zeroadd;
    } cases[] = {
        {{}, -1},
        {{{3, 4}, {50, 9}}, 1},
        {{{20, 5}, {20, 30}, {20, 50}, {20, 12}}, -1},   // all on one column
    };
    for (const Case& c : cases) {
        float k = 7.0f;
        auto h = pr::FitLineRansac(c.pts, k, c.zeroadd);
        EXPECT_EQ(h, std::make_pair(c.zeroadd, c.zeroadd)) << c.pts.size();
        EXPECT_EQ(k, 7.0f);
    }
}

TEST(FineMappingVertical, BandBetweenTheFittedLinesFillsTheOutput)
{
    // Blobs 10 x 25 (area 250) from y = 15 to 40: the band rows 14 to 41 of
    // the working image are mapped onto 36 rows.
    std::string printed;
    cv::Mat res = vertical(blobImage(row(cv::Size(10, 25))), 3, &printed);
    ASSERT_EQ(res.size(), cv::Size(136, 36));
    ASSERT_EQ(res.type(), CV_8UC1);
    // The blobs fill the middle rows; the band's edge rows are background.
    EXPECT_GT(cv::mean(res.row(18))[0], 40.0);
    EXPECT_LT(cv::mean(res.row(0))[0], cv::mean(res.row(18))[0]);
    std::istringstream line(printed);
    float ka = 1, kb = 1;
    line >> ka >> kb;
    EXPECT_FALSE(line.fail()) << printed;
    EXPECT_NEAR(ka, 0.0f, 1e-3);
    EXPECT_NEAR(kb, 0.0f, 1e-3);
    EXPECT_EQ(printed.back(), '\n');
}

TEST(FineMappingVertical, FirstPassAcceptanceRules)
{
    // The first pass marks each accepted blob's corners with green circles,
    // which show in the output; the second pass marks nothing.
    struct Case {
        cv::Size blob;
        bool accepted;
    } cases[] = {
        {{10, 10}, false},   // area 100: never in the first pass
        {{10, 11}, true},    // area 110, ratio 1.1
        {{12, 25}, false},   // area 300
        {{12, 24}, true},    // area 288
        {{3, 9}, false},     // ratio exactly 3, area 27
        {{3, 10}, true},     // ratio 3.33, area 30
        {{1, 10}, false},    // area exactly 10
        {{20, 10}, false},   // ratio 0.5
    };
    for (const Case& c : cases) {
        cv::Mat res = vertical(blobImage(row(c.blob), CV_8UC3));
        ASSERT_EQ(res.size(), cv::Size(136, 36));
        cv::Mat green;
        cv::inRange(res, cv::Scalar(0, 150, 0), cv::Scalar(100, 255, 100), green);
        EXPECT_EQ(cv::countNonZero(green) > 0, c.accepted) << c.blob;
    }
}

TEST(FineMappingVertical, SecondPassRunsUpToFortyFirstPassBlobs)
{
    // Five thin blobs accepted at every step: 8 steps give 40 (the second
    // pass runs and adds the taller halos it sees around the blobs in the
    // inverted plate), 9 steps give 45 (it is skipped). The halos pull the
    // fitted band upwards, so the blobs start lower in the output.
    auto firstWhiteRow = [](const cv::Mat& res) {
        for (int y = 0; y < res.rows; y++) {
            double hi;
            cv::minMaxLoc(res.row(y), nullptr, &hi);
            if (hi > 200)
                return y;
        }
        return res.rows;
    };
    cv::Mat img = blobImage(row(cv::Size(3, 10)));
    const int withSecondPass = firstWhiteRow(vertical(img, 8));
    const int withoutSecondPass = firstWhiteRow(vertical(img, 9));
    EXPECT_LT(withoutSecondPass, withSecondPass);
}

TEST(FineMappingVertical, SecondPassFindsDarkCharactersOnALightPlate)
{
    // Dark blobs on white: the first pass sees one big white region only;
    // the inverted, eroded second pass finds the blobs (area 120 is the
    // lowest it refuses, 7 x 18 = 126 passes).
    cv::Mat img(60, 140, CV_8UC1, cv::Scalar(255));
    for (const cv::Rect& r : row(cv::Size(7, 18)))
        cv::rectangle(img, r, cv::Scalar(0), cv::FILLED);
    cv::Mat res = vertical(img);
    double lo;
    cv::minMaxLoc(res, &lo, nullptr);
    EXPECT_EQ(lo, 0.0);   // the dark blobs are inside the band
}

TEST(FineMappingVertical, NeverChangesTheCallersPixels)
{
    for (int type : {CV_8UC1, CV_8UC3}) {
        cv::Mat big(120, 300, type, cv::Scalar::all(230));
        cv::Mat view = big(cv::Rect(20, 30, 200, 60));   // shares the caller's buffer
        for (const cv::Rect& r : row(cv::Size(7, 18)))
            cv::rectangle(view, r, cv::Scalar::all(10), cv::FILLED);
        const cv::Mat before = big.clone();
        cv::Mat res = vertical(view);
        EXPECT_EQ(cv::norm(big, before, cv::NORM_INF), 0.0) << type;
        EXPECT_EQ(res.type(), type);
        EXPECT_EQ(res.size(), cv::Size(136, 36));
    }
}

TEST(FineMappingVertical, FewSlicesAreDefined)
{
    cv::Mat img = blobImage(row(cv::Size(10, 25)), CV_8UC3);
    // One step uses the offset lower and still finds the blobs.
    cv::Mat one = vertical(img, 1);
    double hi;
    cv::minMaxLoc(one.reshape(1), nullptr, &hi);
    EXPECT_GT(hi, 200.0);
    // No step: no blob, both lines at their fallback rows.
    for (int slices : {0, -4}) {
        cv::Mat none = vertical(img, slices);
        ASSERT_EQ(none.size(), cv::Size(136, 36));
        cv::minMaxLoc(none.reshape(1), nullptr, &hi);
        EXPECT_EQ(hi, 0.0) << slices;
    }
}

TEST(FineMappingVertical, BadInputsFailWithTheLibrarysError)
{
    cv::Mat img = blobImage(row(cv::Size(10, 25)));
    testing::internal::CaptureStdout();
    EXPECT_THROW(pr::FineMapping::FineMappingVertical(cv::Mat(), 3, -5, -15, 31), cv::Exception);
    EXPECT_THROW(pr::FineMapping::FineMappingVertical(img, 3, -5, -15, 30), cv::Exception);
    EXPECT_THROW(pr::FineMapping::FineMappingVertical(cv::Mat(60, 140, CV_8UC4), 3, -5, -15, 31), cv::Exception);
    testing::internal::GetCapturedStdout();
}

TEST(DrawRect, OutlinesFromTopLeftToBottomRightInclusive)
{
    cv::Mat img(20, 20, CV_8UC3, cv::Scalar::all(0));
    pr::drawRect(img, cv::Rect(2, 3, 5, 6));
    EXPECT_EQ(img.at<cv::Vec3b>(3, 2), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(img.at<cv::Vec3b>(9, 7), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(img.at<cv::Vec3b>(6, 4), cv::Vec3b(0, 0, 0));
}

TEST(DeskewHelpers, AngleTakesItsArgumentsInTheirOwnOrder)
{
    const int cases[][3] = {{0, 1, 0}, {1, 0, 90}, {-1, 0, -90}, {0, -1, 180}, {1, 1, 45}};
    for (const auto& c : cases)
        EXPECT_EQ(pr::angle(static_cast<float>(c[0]), static_cast<float>(c[1])), c[2]) << c[0] << "," << c[1];
}

TEST(DeskewHelpers, MovingAverageWithoutPadding)
{
    std::vector<float> seq{1, 2, 3, 4, 6};
    EXPECT_EQ(pr::avgfilter(seq, 2), (std::vector<float>{1.5f, 2.5f, 3.5f, 5.0f}));
    EXPECT_EQ(pr::avgfilter(seq, 5), (std::vector<float>{3.2f}));
    EXPECT_TRUE(pr::avgfilter(seq, 6).empty());
    EXPECT_TRUE(pr::avgfilter(seq, 60).empty());
    EXPECT_TRUE(pr::avgfilter(seq, 0).empty());
    EXPECT_EQ(pr::avgfilter(std::vector<float>(180, 1.0f), 5).size(), 176u);
}

TEST(CorrectPlateImage, WidthsAndShiftsOfTheWorkedAngles)
{
    // Output width 136 + extend_padding; interval = how far one edge moves.
    struct Case {
        float angle;
        int width;
        int interval;
    } cases[] = {{30, 156, 17}, {60, 198, 31}, {-10, 142, 6}, {170, 130, 6}};
    for (const Case& c : cases) {
        cv::Mat white(36, 136, CV_8UC1, cv::Scalar(255));
        cv::Mat res = pr::correctPlateImage(white, c.angle, 60);
        ASSERT_EQ(res.size(), cv::Size(c.width, 36)) << c.angle;
        if (c.angle > 0) {
            // Top edge moved right by interval: its first columns are border.
            EXPECT_EQ(res.at<uchar>(0, c.interval / 2), 0) << c.angle;
            EXPECT_EQ(res.at<uchar>(35, 2), 255) << c.angle;
        } else {
            EXPECT_EQ(res.at<uchar>(0, 2), 255) << c.angle;
            EXPECT_EQ(res.at<uchar>(35, c.interval / 2), 0) << c.angle;
        }
    }
}

TEST(CorrectPlateImage, ZeroAngleIsTheIdentityAndNoWidthReturnsTheInput)
{
    cv::Mat img(36, 136, CV_8UC3);
    cv::randu(img, 0, 256);
    cv::Mat same = pr::correctPlateImage(img, 0, 60);
    EXPECT_EQ(cv::norm(same, img, cv::NORM_INF), 0.0);

    // 5 columns and a padding of -6: nothing would be left.
    cv::Mat narrow(36, 5, CV_8UC1);
    cv::randu(narrow, 0, 256);
    cv::Mat res = pr::correctPlateImage(narrow, 170, 60);
    EXPECT_EQ(cv::norm(res, narrow, cv::NORM_INF), 0.0);
    EXPECT_NE(res.data, narrow.data);
}

TEST(FastDeskew, NoSamplesPeakAtTheFirstBinAndCorrectBy178Degrees)
{
    // Two channels: no direction is sampled, the flat histogram peaks at
    // bin 0, raw position 2, correction angle 178: one column narrower.
    cv::Mat two(36, 136, CV_8UC2, cv::Scalar::all(100));
    cv::Mat res = pr::fastdeskew(two, 3);
    EXPECT_EQ(res.size(), cv::Size(135, 36));
    EXPECT_EQ(res.type(), CV_8UC2);
    // A flat grey plate has zero eigenvectors everywhere: all in bin 0.
    cv::Mat flat(36, 136, CV_8UC3, cv::Scalar(10, 200, 30));
    const cv::Mat before = flat.clone();
    res = pr::fastdeskew(flat, 3);
    EXPECT_EQ(res.size(), cv::Size(135, 36));
    EXPECT_EQ(res.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(flat, before, cv::NORM_INF), 0.0);   // the caller's pixels stay
}

TEST(FastDeskew, BadInputsFail)
{
    cv::Mat img(36, 136, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(pr::fastdeskew(img, 0), cv::Exception);
    EXPECT_THROW(pr::fastdeskew(cv::Mat(), 3), cv::Exception);
    EXPECT_THROW(pr::correctPlateImage(img, std::numeric_limits<float>::quiet_NaN(), 60), cv::Exception);
    // The padding's tangent has its pole here (the angle is scaled by 3.14,
    // not pi): a padding of billions of columns is refused, not converted.
    cv::Mat tall(100, 136, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(pr::correctPlateImage(tall, 90.04564667f, 60), cv::Exception);
}

TEST(FastDeskew, NonFinitePixelsGiveNoDirection)
{
    // Their directions are NaN, once turned into a bin far outside the
    // histogram. A plate of only such pixels samples nothing, like a
    // two-channel one: the flat histogram's correction of 178 degrees.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        cv::Mat plate(36, 136, CV_32FC1, cv::Scalar(bad));
        cv::Mat res = pr::fastdeskew(plate, 3);
        EXPECT_EQ(res.size(), cv::Size(135, 36)) << bad;
        EXPECT_EQ(res.type(), CV_32FC1) << bad;
    }
}

// White pixels of column x of a chart.
int whiteIn(const cv::Mat& chart, int x)
{
    return cv::countNonZero(chart.col(x) > 127);
}

TEST(DebugCharts, BarsStandFromTheBottomInProportionToTheLargestValue)
{
    ASSERT_TRUE(windowCheckSet);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Bar heights in the 300-row chart of the deskew helpers; the
    // segmentation's chart is that chart scaled to 600 x 100.
    const struct {
        const char* name;
        std::vector<float> values;
        std::vector<int> bars;
    } cases[] = {
        {"proportional", {1, 5, 2}, {60, 300, 120}},
        {"one value", {3}, {300}},
        {"not finite or negative", {-2, 4, nan, 1}, {0, 300, 0, 75}},
        {"all zero", {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"all negative", {-1, -5}, {0, 0}},
        {"infinite maximum", {inf, 2}, {0, 0}},
        {"no values", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = static_cast<int>(c.values.size());
        std::vector<float> values = c.values;
        // Shown as well when the run has a display; either way the call returns.
        pr::drawHist(values);
        pr::drawHist(values.data(), n, "chart");

        const cv::Mat deskew = pr::histogramChart(values);
        const cv::Mat segmentation = pr::histogramChart(values.data(), n);
        if (c.bars.empty()) {
            EXPECT_TRUE(deskew.empty());
            EXPECT_TRUE(segmentation.empty());
            continue;
        }
        ASSERT_EQ(deskew.size(), cv::Size(n, 300));
        ASSERT_EQ(deskew.type(), CV_8UC1);
        ASSERT_EQ(segmentation.size(), cv::Size(600, 100));
        for (int x = 0; x < n; x++) {
            const int bar = c.bars[x];
            EXPECT_EQ(whiteIn(deskew, x), bar) << "column " << x;
            if (bar > 0) {
                EXPECT_EQ(whiteIn(deskew.rowRange(300 - bar, 300), x), bar) << "column " << x;
            }
            // The middle of the value's stretch of the scaled chart.
            const int scaledX = static_cast<int>((x + 0.5) * 600 / n);
            EXPECT_NEAR(whiteIn(segmentation, scaledX), bar / 3.0, 1.0) << "column " << x;
            if (bar > 0) {
                EXPECT_GT(segmentation.at<uchar>(99, scaledX), 127) << "column " << x;
            }
        }
    }
}

namespace {

int windowChecks = 0;

bool noDisplay()
{
    windowChecks++;
    return false;
}

}  // namespace

TEST(DebugWindows, TheProgramsCheckDecidesAndNoCheckShowsNone)
{
    // Each debug window asks the program's check first.
    pr::setDebugWindowCheck(noDisplay);
    windowChecks = 0;
    pr::drawHist(std::vector<float>{1, 5, 2});
    EXPECT_GE(windowChecks, 1) << "drawHist";
    windowChecks = 0;
    vertical(blobImage(row({10, 20})), 1);
    EXPECT_GE(windowChecks, 1) << "FineMappingVertical";
    EXPECT_FALSE(pr::debugWindowsAvailable());

    pr::setDebugWindowCheck(nullptr);
    EXPECT_FALSE(pr::debugWindowsAvailable());
    pr::drawHist(std::vector<float>{1, 5, 2});
    pr::setDebugWindowCheck(ui::displayAvailable);
}
