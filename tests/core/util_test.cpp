/*
 * Tests three image helpers from util: a hue histogram, a similarity score that correlates two
 * such histograms, and cropping an upright patch out of a rotated rectangle. The crop cases cover
 * the width/height swap for angles below −45 degrees, edge repetition outside the image, and
 * errors for centres that are not finite or not in int range.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

cv::Mat bgrOfHue(int hue, cv::Size size)
{
    // Every pixel has one hue at full saturation and value, so after conversion back all 40 pixels
    // should fall in the bin numbered by that hue.
    cv::Mat hsv(size, CV_8UC3, cv::Scalar(hue, 255, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    return bgr;
}

}  // namespace

TEST(HueHistogram, CountsEveryPixelInItsHueBin)
{
    for (int hue : {0, 60, 120, 179}) {
        cv::Mat hist = util::calcHist(bgrOfHue(hue, {8, 5}));
        // 256 bins, although 8-bit OpenCV hue only spans 0 to 179, so the bins above 179 stay
        // empty.
        ASSERT_EQ(hist.size(), cv::Size(1, 256));
        ASSERT_EQ(hist.type(), CV_32F);
        EXPECT_EQ(hist.at<float>(hue), 40.f) << "hue " << hue;
        EXPECT_EQ(cv::sum(hist)[0], 40.0) << "hue " << hue;
    }
}

TEST(HueHistogram, SimilarityIsTheirCorrelation)
{
    cv::Mat mixed(10, 20, CV_8UC3);
    bgrOfHue(30, {10, 10}).copyTo(mixed.colRange(0, 10));
    bgrOfHue(100, {10, 10}).copyTo(mixed.colRange(10, 20));
    EXPECT_NEAR(util::computeSimilir(mixed, mixed), 1.f, 1e-6);

    cv::Mat otherSize;
    cv::resize(mixed, otherSize, {40, 20}, 0, 0, cv::INTER_NEAREST);
    // Nearest-neighbour scaling keeps the hue proportions, and correlation ignores a uniform
    // change in counts, so the score stays 1 across sizes.
    EXPECT_NEAR(util::computeSimilir(mixed, otherSize), 1.f, 1e-6);
    EXPECT_LT(util::computeSimilir(bgrOfHue(30, {10, 10}), bgrOfHue(100, {10, 10})), 0.1f);
}

TEST(RotatedCrop, RotatesUprightAndSwapsBelowMinus45)
{
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 200; x++)
            image.at<uchar>(y, x) = static_cast<uchar>((x + 2 * y) % 251);

    // Centred between pixels so that the patch starts on whole pixels.
    cv::Mat upright = util::cropBox2dFromImage(image, cv::RotatedRect({100.5f, 100.5f}, {40, 20}, 0));
    ASSERT_EQ(upright.size(), cv::Size(40, 20));
    EXPECT_EQ(cv::norm(upright, image(cv::Rect(81, 91, 40, 20)), cv::NORM_INF), 0);

    // At −60 degrees, below −45, width and height swap to give 100 × 40; at exactly −45 they stay
    // 40 × 100.
    EXPECT_EQ(util::cropBox2dFromImage(image, cv::RotatedRect({100, 100}, {40, 100}, -60)).size(), cv::Size(100, 40));
    EXPECT_EQ(util::cropBox2dFromImage(image, cv::RotatedRect({100, 100}, {40, 100}, -45)).size(), cv::Size(40, 100));

    // Beyond the image the patch repeats its edge pixels.
    cv::Mat corner = util::cropBox2dFromImage(image, cv::RotatedRect({0, 0}, {10, 10}, 0));
    EXPECT_EQ(corner.at<uchar>(0, 0), image.at<uchar>(0, 0));
    // Even a centre far outside the image yields a patch of the requested size.
    EXPECT_EQ(util::cropBox2dFromImage(image, cv::RotatedRect({1e7f, 5}, {10, 4}, 0)).size(), cv::Size(10, 4));

    // A centre that is no pixel position is an error, not a crash.
    for (float x : {std::nanf(""), INFINITY, -INFINITY, 2.15e9f})
        EXPECT_THROW(util::cropBox2dFromImage(image, cv::RotatedRect({x, 5}, {10, 4}, 0)), cv::Exception) << x;
}
