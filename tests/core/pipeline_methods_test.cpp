// Both reading methods on a detected candidate: the trim margins each one
// uses, the plate image it stores, and the rectangle it keeps.
#include "Pipeline.h"
#include "PlateDetection.h"
#include "fixtures.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

namespace {

// The flat-patch cascade accepts only windows whose blocks are all at least
// as bright as their centres, so in a grey ramp it finds only the flat patch
// that is the plate. The patch is flat in grey but not in colour: its
// columns trade red against green at one grey level, so a trim one column
// off shows in the plate image.
cv::Mat frameWithFlatPlate()
{
    cv::Mat frame(240, 640, CV_8UC3);
    for (int y = 0; y < frame.rows; y++)
        for (int x = 0; x < frame.cols; x++) {
            auto grey = static_cast<uchar>(20 + 130 * (x / 640.0 + y / 240.0) / 2);
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(grey, grey, grey);
        }
    const cv::Rect plate(220, 100, 200, 50);
    for (int x = plate.x; x < plate.br().x; x++) {
        int a = (7 * x) % 41;   // below 45, the grey conversion still rounds to 200
        frame(cv::Rect(x, plate.y, 1, plate.height)).setTo(cv::Scalar(200, 200 - a, 200 + 2 * a));
    }
    return frame;
}

// The fixture trimmer always answers edges 0.10 and 0.90 of the width.
cv::Mat trimmedAsFixture(const cv::Mat& crop, int leftPadding, int rightPadding)
{
    int front = std::max(0, static_cast<int>(0.10f * static_cast<float>(crop.cols)) - leftPadding);
    int back = std::min(crop.cols - 1, static_cast<int>(0.90f * static_cast<float>(crop.cols)) + rightPadding);
    cv::Mat plate;
    cv::resize(crop.colRange(front, back), plate, cv::Size(140, 36), 0, 0, cv::INTER_LINEAR);
    return plate;
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class PipelineMethods : public ::testing::Test {
protected:
    const std::string cascade = std::string(LPR_FLAT_CASCADE);
    pr::PipelinePR pipeline{cascade,
                            fixture("trimmer_fixed.prototxt"),
                            fixture("trimmer_fixed.caffemodel"),
                            fixture("segmentation.prototxt"),
                            fixture("segmentation.caffemodel"),
                            fixture("characters.prototxt"),
                            fixture("characters.caffemodel"),
                            fixture("sequence_colors.prototxt"),
                            fixture("sequence_colors.caffemodel")};
    cv::Mat frame = frameWithFlatPlate();
    std::vector<pr::PlateInfo> detected;

    void SetUp() override
    {
        pr::PlateDetection(cascade).plateDetectionRough(frame, detected, 36, 700);
        ASSERT_EQ(detected.size(), 1u) << "the fixture cascade should find the flat patch once";
    }
};

TEST_F(PipelineMethods, EachMethodTrimsWithItsOwnMarginsAndKeepsTheDetectionRectangle)
{
    const cv::Mat crop = detected[0].getPlateImage();
    const cv::Rect box = detected[0].getPlateRect();

    struct Case {
        int method;
        int left, right;        // its trim margins
        int otherLeft, otherRight;
    };
    for (const Case& c : {Case{pr::SEGMENTATION_FREE_METHOD, 4, 7, 2, 4},
                          Case{pr::SEGMENTATION_BASED_METHOD, 2, 4, 4, 7}}) {
        std::vector<pr::PlateInfo> records = pipeline.RunPiplineAsImage(frame, c.method);
        ASSERT_EQ(records.size(), 1u) << "method " << c.method;
        EXPECT_EQ(records[0].getPlateRect(), box) << "method " << c.method;

        cv::Mat plate = records[0].getPlateImage();
        cv::Mat expected = trimmedAsFixture(crop, c.left, c.right);
        cv::Mat withOtherMargins = trimmedAsFixture(crop, c.otherLeft, c.otherRight);
        ASSERT_FALSE(same(expected, withOtherMargins)) << "the frame cannot tell the margins apart";
        if (c.method == pr::SEGMENTATION_BASED_METHOD) {
            // the stored image carries 20 copies of the last column on the right
            ASSERT_EQ(plate.size(), cv::Size(160, 36));
            for (int x = 140; x < 160; x++)
                EXPECT_TRUE(same(plate.col(x), plate.col(139))) << "column " << x;
            plate = plate.colRange(0, 140);
            EXPECT_EQ(records[0].plateChars.size(), 7u);
            EXPECT_EQ(records[0].plateCoding.size(), 7u);
        } else {
            ASSERT_EQ(plate.size(), cv::Size(140, 36));
        }
        EXPECT_TRUE(same(plate, expected)) << "method " << c.method << " did not trim with margins " << c.left
                                           << " and " << c.right;
    }
}

TEST_F(PipelineMethods, AnyOtherMethodPassesTheCandidateThroughUnread)
{
    for (int method : {2, -1, 7}) {
        std::vector<pr::PlateInfo> records = pipeline.RunPiplineAsImage(frame, method);
        ASSERT_EQ(records.size(), 1u) << "method " << method;
        EXPECT_EQ(records[0].getPlateRect(), detected[0].getPlateRect());
        EXPECT_TRUE(same(records[0].getPlateImage(), detected[0].getPlateImage()));
        EXPECT_EQ(records[0].getPlateName(), "");
        EXPECT_EQ(records[0].confidence, 0.f);
    }
}

}  // namespace
