#include "FineMapping.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

cv::Mat numberedColumns(int rows, int cols, cv::Scalar bgr)
{
    cv::Mat crop(rows, cols, CV_8UC3, bgr);
    return crop;
}

}  // namespace

TEST(FineMappingHorizon, CutsThePredictedEdgesWithTheMargins)
{
    // The fixed fixture always predicts edges 0.10 and 0.90.
    pr::FineMapping fixed(fixture("trimmer_fixed.prototxt"), fixture("trimmer_fixed.caffemodel"));
    // This one predicts the mean of the blob's first channel (B) as the left
    // edge and of its third (R) as the right edge.
    pr::FineMapping means(fixture("trimmer_means.prototxt"), fixture("trimmer_means.caffemodel"));

    struct Case {
        const char* what;
        pr::FineMapping* mapping;
        cv::Scalar bgr;
        int left, right;
        int front, width;
    };
    const std::vector<Case> cases = {
        {"0.10/0.90 with (4, 7)", &fixed, {0, 0, 0}, 4, 7, 6, 94},
        {"0.10/0.90 with (2, 4)", &fixed, {0, 0, 0}, 2, 4, 8, 89},
        // B 5/255 and R 252/255: edges 2 and 102, clamped to 0 and 103.
        {"clamped at both ends", &means, {5, 0, 252}, 4, 7, 0, 103},
        // Read the other way round the edges invert: the crop is kept.
        {"inverted bounds keep the input", &means, {252, 0, 5}, 4, 7, 0, 104},
        // Edges 57 and 46: 57 - 4 == 46 + 7 leaves no column.
        {"no column left keeps the input", &means, {140, 0, 113}, 4, 7, 0, 104},
    };
    for (const auto& c : cases) {
        cv::Mat crop = numberedColumns(30, 104, c.bgr);
        for (int x = 0; x < crop.cols; x++)
            crop.at<cv::Vec3b>(0, x)[1] = static_cast<uchar>(x);  // column index in one pixel of G
        cv::Mat before = crop.clone();

        cv::Mat trimmed = c.mapping->FineMappingHorizon(crop, c.left, c.right);
        ASSERT_EQ(trimmed.rows, 30) << c.what;
        ASSERT_EQ(trimmed.cols, c.width) << c.what;
        EXPECT_EQ(trimmed.at<cv::Vec3b>(0, 0)[1], c.front) << c.what;
        EXPECT_EQ(cv::norm(crop, before, cv::NORM_INF), 0) << c.what << ": input modified";
        trimmed.setTo(0);
        EXPECT_EQ(cv::norm(crop, before, cv::NORM_INF), 0) << c.what << ": result aliases the input";
    }
}

TEST(FineMappingHorizon, RejectsAnEmptyCropAndMissingFiles)
{
    pr::FineMapping fixed(fixture("trimmer_fixed.prototxt"), fixture("trimmer_fixed.caffemodel"));
    EXPECT_THROW(fixed.FineMappingHorizon(cv::Mat(), 4, 7), cv::Exception);
    try {
        pr::FineMapping missing(fixture("trimmer_fixed.prototxt"), "/nonexistent/trim.caffemodel");
        FAIL() << "loaded a missing weights file";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("/nonexistent/trim.caffemodel"), std::string::npos) << e.err;
    }
}

namespace {

// The fixed trimmer (edges 0.10 and 0.90) with a weightless Power layer
// after it: each edge e becomes (shift + scale * e) ^ power.
std::string powerTrimmer(const std::string& name, double power, double scale, double shift)
{
    std::ifstream source(fixture("trimmer_fixed.prototxt"));
    std::stringstream text;
    text << source.rdbuf() << "layer {\n  name: \"bent\"\n  type: \"Power\"\n  bottom: \"edges\"\n  top: \"bent\"\n"
         << "  power_param {\n    power: " << power << "\n    scale: " << scale << "\n    shift: " << shift
         << "\n  }\n}\n";
    const std::string path = (std::filesystem::temp_directory_path() / ("trimmer_" + name + ".prototxt")).string();
    std::ofstream(path) << text.str();
    return path;
}

}  // namespace

TEST(FineMappingHorizon, EdgesOutsideTheCropAreClampedAndNoNumberKeepsTheCrop)
{
    // Each edge e of the fixed trimmer (0.10, 0.90) becomes (shift + scale * e) ^ power.
    struct Case {
        const char* what;
        double power, scale, shift;
        int front, width;  // 0 and 104: the crop is kept
    } cases[] = {
        {"left_edge_-1.2", 1, 2.625, -1.4625, 0, 100},  // -1.2 and 0.9: columns 0 to 100
        {"right_edge_2.5", 1, 3, -0.2, 6, 97},          // 0.1 and 2.5: the back stops at column 103
        {"nan", 0.5, 1, -2, 0, 104},                    // square root of a negative number
        {"infinite", -1, 0, 0, 0, 104},                 // 1 / 0: the front lies past the crop
        {"huge", 1, 1e30, 0, 0, 104},                   // far past what an int holds in pixels
        {"huge_negative", 1, -1e30, 0, 0, 104},         // the back lies before the crop
        {"right_edge_far_left", 1, -20, 2, 0, 104},     // 0 and -16 crop widths
    };
    cv::Mat crop(30, 104, CV_8UC3, cv::Scalar(10, 20, 30));
    for (int x = 0; x < crop.cols; x++)
        crop.at<cv::Vec3b>(0, x)[1] = static_cast<uchar>(x);  // column index in one pixel of G
    for (const auto& c : cases) {
        const std::string prototxt = powerTrimmer(c.what, c.power, c.scale, c.shift);
        pr::FineMapping mapping(prototxt, fixture("trimmer_fixed.caffemodel"));
        cv::Mat trimmed = mapping.FineMappingHorizon(crop, 4, 7);
        std::filesystem::remove(prototxt);
        ASSERT_EQ(trimmed.rows, crop.rows) << c.what;
        ASSERT_EQ(trimmed.cols, c.width) << c.what;
        EXPECT_EQ(cv::norm(trimmed, crop.colRange(c.front, c.front + c.width), cv::NORM_INF), 0) << c.what;
        EXPECT_NE(trimmed.data, crop.data) << c.what << ": the result must own its pixels";
    }
}
