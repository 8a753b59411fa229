#include "PlateDetection.h"
#include "util.h"
#include "fixtures.h"

#include <gtest/gtest.h>

TEST(Detection, WidenedBoxesGrowAndStayOffTheLastRowAndColumn)
{
    struct Case {
        const char* what;
        cv::Rect box;
        cv::Size frame;
        cv::Rect widened;
    };
    const std::vector<Case> cases = {
        {"away from the edges", {100, 50, 80, 20}, {640, 480}, {88, 45, 104, 30}},
        {"clamped at the top-left keeps the full growth", {5, 2, 80, 20}, {640, 480}, {0, 0, 104, 30}},
        {"right edge would pass the last column", {560, 50, 80, 20}, {640, 480}, {548, 45, 91, 30}},
        {"right edge would land on the last column", {547, 50, 80, 20}, {640, 480}, {535, 45, 104, 30}},
        {"bottom edge would pass the last row", {100, 460, 80, 20}, {640, 480}, {88, 455, 104, 24}},
        {"tiny box: margins truncate to zero", {10, 10, 3, 1}, {640, 480}, {10, 10, 3, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pr::widenDetection(c.box, c.frame.height, c.frame.width), c.widened) << c.what;
}

TEST(Detection, TouchingBoxesMergeIntoTheirBoundingBox)
{
    const cv::Size frame(640, 480);
    struct Case {
        const char* what;
        std::vector<cv::Rect> boxes;
        std::vector<cv::Rect> merged;
    };
    const std::vector<Case> cases = {
        {"overlapping", {{10, 10, 50, 20}, {40, 20, 50, 20}}, {{10, 10, 80, 30}}},
        {"apart", {{10, 10, 50, 20}, {300, 200, 50, 20}}, {{300, 200, 50, 20}, {10, 10, 50, 20}}},
        {"touching only at a corner", {{10, 10, 50, 20}, {60, 30, 50, 20}}, {{10, 10, 100, 40}}},
        {"at the frame's top-left edge", {{0, 0, 30, 10}, {20, 5, 30, 10}}, {{0, 0, 50, 15}}},
    };
    for (const auto& c : cases) {
        std::vector<cv::Rect> merged = pr::mergeTouchingBoxes(c.boxes, frame);
        std::sort(merged.begin(), merged.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.y > b.y; });
        EXPECT_EQ(merged, c.merged) << c.what;
    }
}

TEST(Detection, MissingOrBrokenCascadeFailsConstructionNamingTheFile)
{
    const std::string missing = "/nonexistent/plates.xml";
    try {
        pr::PlateDetection detection(missing);
        FAIL() << "constructed from a missing cascade";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find(missing), std::string::npos) << e.err;
    }
    const std::string notACascade = fixture("trimmer_fixed.prototxt");
    EXPECT_THROW(pr::PlateDetection{notACascade}, cv::Exception);
}

TEST(Detection, AFrameWithoutPlatesAppendsNothing)
{
    pr::PlateDetection detection(fixture("cascade_never.xml"));
    std::vector<pr::PlateInfo> plates;
    plates.emplace_back(cv::Mat(), cv::Rect(1, 1, 1, 1));
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
    detection.plateDetectionRough(frame, plates, 36, 700);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].getPlateRect(), cv::Rect(1, 1, 1, 1));

    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(detection.plateDetectionRough(grey, plates, 36, 700), cv::Exception);
}

TEST(Crop, ClampsToTheImageAndCopiesThePixels)
{
    cv::Mat image(20, 30, CV_8UC1);
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++)
            image.at<uchar>(y, x) = static_cast<uchar>(y * 30 + x);

    struct Case {
        const char* what;
        cv::Rect rect;
        cv::Size size;
        cv::Point origin;
    };
    const std::vector<Case> cases = {
        {"inside", {2, 3, 5, 4}, {5, 4}, {2, 3}},
        {"negative origin keeps the size", {-4, -2, 5, 4}, {5, 4}, {0, 0}},
        {"never the last row or column", {20, 10, 50, 50}, {9, 9}, {20, 10}},
    };
    for (const auto& c : cases) {
        cv::Mat crop = util::cropFromImage(image, c.rect);
        ASSERT_EQ(crop.size(), c.size) << c.what;
        EXPECT_EQ(crop.at<uchar>(0, 0), image.at<uchar>(c.origin)) << c.what;
        EXPECT_EQ(cv::norm(crop, image(cv::Rect(c.origin, c.size)), cv::NORM_INF), 0) << c.what;
        crop.setTo(255);
        EXPECT_NE(image.at<uchar>(c.origin), 255) << c.what << ": the crop aliases the source";
    }
}
