// The annotated video: checked at start-up, and complete when the source
// changes its frame size.
#include "annotatedVideo.h"
#include "temporaryDirectory.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

using AnnotatedVideoFiles = TemporaryDirectory;

TEST_F(AnnotatedVideoFiles, KindOfVideoCheckedAtStartUp)
{
    // Both the AVI and Matroska names must pass the start-up check, and the check must not leave
    // its probe file behind, which stat reports as a nonzero result.
    for (const char* name : {"/out.avi", "/out.mkv"}) {
        EXPECT_NO_THROW(requireVideoWritable(dir + name)) << name;
        struct stat status;
        EXPECT_NE(stat((dir + name).c_str(), &status), 0) << name << " was left behind";
    }
    // A try block is used instead of EXPECT_THROW so that the error text, which must name the
    // path, can be checked as well.
    try {
        requireVideoWritable(dir + "/annotated");
        FAIL() << "a name without extension passed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(dir + "/annotated: the image library writes no video"), std::string::npos)
            << e.what();
    }
}

TEST_F(AnnotatedVideoFiles, FramesOfAnotherSizeAreScaledAndSaidOnce)
{
    const std::string path = dir + "/annotated.avi";
    std::ostringstream errors;
    {
        // The video is closed at the end of this block, so the file is complete before the capture
        // reads it back.
        AnnotatedVideo video(path, errors);
        // The first frame fixes the video at 640 x 360, and later frames are scaled to it: 5 + 7 +
        // 3 + 4 = 19 frames in all.
        const cv::Size sizes[] = {{640, 360}, {1280, 720}, {640, 360}, {320, 240}};
        const int counts[] = {5, 7, 3, 4};
        for (int part = 0; part < 4; part++) {
            for (int i = 0; i < counts[part]; i++)
                video.write(cv::Mat(sizes[part], CV_8UC3, cv::Scalar(40 * part, 80, 120)), 10.0);
        }
        EXPECT_EQ(video.written(), path);
    }
    cv::VideoCapture capture(path);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    cv::Mat frame;
    while (capture.read(frame)) {
        EXPECT_EQ(frame.size(), cv::Size(640, 360));
        frames++;
    }
    EXPECT_EQ(frames, 5 + 7 + 3 + 4);
    const std::string text = errors.str();
    EXPECT_NE(text.find("frames are now 1280 x 720; the annotated video " + path + " stays 640 x 360"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("frames are now 320 x 240"), std::string::npos) << text;
    // A return to the video's own size is not reported; only the 1280 x 720 and 320 x 240 changes
    // are.
    EXPECT_EQ(text.find("frames are now 640 x 360"), std::string::npos) << text;
}

// The image library's writers corrupt memory on frames a few pixels across
// (the run then aborts at its end, without summary or report): such frames
// are scaled up.
TEST_F(AnnotatedVideoFiles, TinyFramesAreScaledUp)
{
    // Each side under 16 pixels is raised to 16 on its own: 2 x 1000 becomes 16 x 1000, and 7 x 1
    // becomes 16 x 16.
    const cv::Size tiny[] = {{4, 4}, {2, 1000}, {7, 1}, {1, 1}};
    for (const cv::Size& size : tiny) {
        const std::string path = dir + "/tiny.avi";
        std::ostringstream errors;
        {
            AnnotatedVideo video(path, errors);
            for (int i = 0; i < 10; i++)
                video.write(cv::Mat(size, CV_8UC3, cv::Scalar(20 * i, 80, 120)), 10.0);
        }
        cv::VideoCapture capture(path);
        ASSERT_TRUE(capture.isOpened()) << size;
        int frames = 0;
        cv::Mat frame;
        while (capture.read(frame)) {
            EXPECT_EQ(frame.size(), cv::Size(std::max(size.width, 16), std::max(size.height, 16))) << size;
            frames++;
        }
        EXPECT_EQ(frames, 10) << size;
        // Scaling tiny frames up writes nothing to the error stream.
        EXPECT_EQ(errors.str(), "") << size;
    }
}

}  // namespace
