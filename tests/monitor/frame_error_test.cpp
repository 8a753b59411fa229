// One frame that the image library cannot process does not end the watch.
#include "frameStep.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(RecognizeFrame, ImageLibraryErrorIsReportedWithTheFrameNumber)
{
    const std::string dir = LPR_FIXTURE_MODELS "/";
    pr::PipelinePR prc(dir + "cascade_never.xml", dir + "trimmer_fixed.prototxt", dir + "trimmer_fixed.caffemodel",
                       dir + "segmentation.prototxt", dir + "segmentation.caffemodel", dir + "characters.prototxt",
                       dir + "characters.caffemodel", dir + "sequence_colors.prototxt",
                       dir + "sequence_colors.caffemodel");
    std::ostringstream errors;

    // Two channels: the grey conversion of the detector refuses it.
    const cv::Mat bad(120, 160, CV_8UC2, cv::Scalar::all(30));
    EXPECT_TRUE(recognizeFrame(prc, bad, 17, errors).empty());
    EXPECT_NE(errors.str().find("frame 17: recognition failed"), std::string::npos) << errors.str();

    // The next frame is recognised as usual.
    errors.str("");
    const cv::Mat good(120, 160, CV_8UC3, cv::Scalar::all(30));
    EXPECT_TRUE(recognizeFrame(prc, good, 18, errors).empty());
    EXPECT_EQ(errors.str(), "");
}

// Frames that are not 8-bit colour are shown (and recognised) as colour
// frames: the overlay draws only on those, and one such frame ended the run.
TEST(ColourFrame, EveryKindOfFrameBecomesEightBitColour)
{
    struct Case {
        const char* what;
        cv::Mat frame;
        int blue;  // the first pixel's blue value after conversion
    };
    const std::vector<Case> cases = {
        {"colour as it is", cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 20, 30)), 10},
        {"grey", cv::Mat(4, 6, CV_8UC1, cv::Scalar(77)), 77},
        {"with alpha", cv::Mat(4, 6, CV_8UC4, cv::Scalar(40, 50, 60, 0)), 40},
        {"16-bit colour", cv::Mat(4, 6, CV_16UC3, cv::Scalar(256 * 100, 0, 0)), 100},
        {"16-bit grey", cv::Mat(4, 6, CV_16UC1, cv::Scalar(65535)), 255},
        {"floating point", cv::Mat(4, 6, CV_32FC3, cv::Scalar(0.5, 0, 0)), 128},
        {"two channels", cv::Mat(4, 6, CV_8UC2, cv::Scalar(90, 3)), 90},
    };
    for (const Case& c : cases) {
        const cv::Mat colour = colourFrame(c.frame);
        EXPECT_EQ(colour.type(), CV_8UC3) << c.what;
        EXPECT_EQ(colour.size(), c.frame.size()) << c.what;
        EXPECT_EQ(colour.at<cv::Vec3b>(0, 0)[0], c.blue) << c.what;
    }
}

}  // namespace
