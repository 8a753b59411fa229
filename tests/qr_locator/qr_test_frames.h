// Real QR codes (and a Code 128 bar code) placed into frames by a known
// perspective, and the frames written as a video or an image sequence.
#ifndef QR_TEST_FRAMES_H
#define QR_TEST_FRAMES_H

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace qrtest {

// Corners of a code in the order zbar reports them: top-left, bottom-left,
// bottom-right, top-right, in pixel-edge coordinates.
using Corners = std::array<cv::Point2d, 4>;

// A QR code at one pixel per module, cropped to its modules (no quiet zone).
cv::Mat renderQR(const std::string& payload);

// A Code 128 (code set B) bar code at one pixel per module, quiet zones
// included, `height` pixels high.
cv::Mat renderCode128(const std::string& text, int height);

// A code whose left side runs down x = left and right side down x = right,
// both centred on y = centreY, with the given side lengths.
Corners trapezoid(double left, double right, double centreY, double leftLength, double rightLength);
Corners square(double centreX, double centreY, double side);
// The same corners turned by `degrees` (clockwise on screen) about their mean.
Corners rotated(const Corners& corners, double degrees);

// A white BGR frame of `size` with each code warped onto its corners.
cv::Mat frameWith(cv::Size size, const std::vector<std::pair<cv::Mat, Corners>>& codes);

// Writes the frames as an MJPG AVI and returns its path.
std::string writeVideo(const std::string& directory, const std::string& name, const std::vector<cv::Mat>& frames);

// Writes the frames losslessly as an image sequence frame_00.png,
// frame_01.png, ... and returns the pattern to open it with (cv::CAP_IMAGES).
std::string writeImages(const std::string& directory, const std::vector<cv::Mat>& frames);

// A fresh directory below the system's temporary directory, removed on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qrtest

#endif
