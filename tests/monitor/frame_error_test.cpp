// One frame that the image library cannot process does not end the watch.
#include "frameStep.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

}  // namespace
