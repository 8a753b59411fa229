// The annotated video: the frames as drawn, written when headless or when
// LPR_OUTPUT asks for it.
#ifndef MONITOR_ANNOTATEDVIDEO_H
#define MONITOR_ANNOTATEDVIDEO_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <ostream>
#include <string>

// Throws std::runtime_error naming path when the image library cannot write
// a video there (a name without extension, a format it does not know). Tried
// on a scratch file beside path, so that an existing video stays as it is.
void requireVideoWritable(const std::string& path);

// A source's reported frame rate when it is a plausible one, else
// AnnotatedVideo::DEFAULT_FPS (containers and cameras may report 0, NaN or
// thousands).
double usableFrameRate(double reported);

// Opened at the first frame with that frame's size. Frames of another size
// (a stream that comes back at another resolution) are scaled to it, and
// each new size is said once on errors: the writer would drop them silently.
// The writer says nothing of a full disk either: the video is closed, and
// that said, while its disk still has MIN_FREE_BYTES free, room for the
// container's index, so that what was written stays playable.
class AnnotatedVideo {
public:
    // Frame rate of the video when the source does not give one.
    static constexpr double DEFAULT_FPS = 25.0;
    static constexpr double MIN_FREE_BYTES = 4 << 20;

    // path "" writes nothing.
    AnnotatedVideo(const std::string& path, std::ostream& errors) : path(path), errors(errors) {}

    // fps: the source's frame rate, used when the video is opened.
    void write(const cv::Mat& frame, double fps);

    // The path when at least one frame was written, else "".
    std::string written() const { return framesWritten > 0 ? path : ""; }

    // Whether the disk filled up and later frames are not in the video.
    bool cutShort() const { return cut; }

private:
    bool diskFull() const;

    std::string path;
    std::ostream& errors;
    cv::VideoWriter writer;
    long framesWritten = 0;
    bool cut = false;
    cv::Size size;
    cv::Size lastSaid;
    cv::Mat scaled;
};

#endif
