#include "QRLocation.h"

#include "display.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char* const DEBUG_WINDOW = "debugui";
const char* const PAYLOAD_PREFIX = "QRLocation,";
const size_t PAYLOAD_PREFIX_LENGTH = 11;
const size_t PAYLOAD_MAX_LENGTH = 127;
// A near-vertical side may lean this many pixels sideways per pixel of height.
const double MAX_LEAN = 0.1;

}  // namespace

double codeSizeFromPayload(const std::string& typeName, const std::string& data)
{
    if (typeName != "QR-Code")
        return 0;
    // Only the first 127 bytes count, read as a C string.
    char buffer[PAYLOAD_MAX_LENGTH + 1] = {};
    std::memcpy(buffer, data.data(), std::min(data.size(), PAYLOAD_MAX_LENGTH));
    if (std::strncmp(buffer, PAYLOAD_PREFIX, PAYLOAD_PREFIX_LENGTH) != 0)
        return 0;
    double size = 0;
    if (std::sscanf(buffer + PAYLOAD_PREFIX_LENGTH, "%lf", &size) != 1)
        return 0;
    // A side length is a positive, finite number; anything else ("-0.2",
    // "nan", "inf") would give a negative or undefined distance.
    if (!(size > 0) || !std::isfinite(size))
        return 0;
    return size;
}

bool poseFromCorners(const std::array<cv::Point2d, 4>& corners, cv::Size imageSize, double fov, double size,
                     QRPose* pose)
{
    if (imageSize.width <= 0 || imageSize.height <= 0 || !(size > 0))
        return false;
    const double x0 = corners[0].x, y0 = corners[0].y;
    const double x1 = corners[1].x, y1 = corners[1].y;
    const double x2 = corners[2].x, y2 = corners[2].y;
    const double x3 = corners[3].x, y3 = corners[3].y;
    const double W = imageSize.width;
    const double H = imageSize.height;

    // Both near-vertical sides point downwards and have a height to measure.
    const double a = y1 - y0;
    const double b = y2 - y3;
    if (a <= 0 || b <= 0)
        return false;
    const double u = std::abs(x0 - x1);
    const double v = std::abs(x2 - x3);
    if (std::max(u / a, v / b) > MAX_LEAN)
        return false;

    const double t = std::tan(fov / 2);
    const double L01 = std::sqrt(u * u + a * a);
    const double L32 = std::sqrt(v * v + b * b);
    // H / (2t) is the focal length in pixels.
    const double d01 = H * size / t / 2 / L01;
    const double d32 = H * size / t / 2 / L32;
    const double distance = (d01 + d32) / 2;

    // The sides' depth difference cannot exceed the code's size either way.
    const double s = (d01 - d32) / size;
    if (s > 1 || s < -1)
        return false;
    const double yaw = std::asin(s);

    // Centre of the code: crossing of the diagonals P0-P2 and P1-P3.
    const double m1 = (y2 - y0) / (x2 - x0);
    const double c1 = (x2 * y0 - x0 * y2) / (x2 - x0);
    const double m2 = (y3 - y1) / (x3 - x1);
    const double c2 = (x3 * y1 - x1 * y3) / (x3 - x1);
    const double xc = -(c1 - c2) / (m1 - m2);
    const double bearing = std::atan((2 * xc - W) * t / H);

    // Collapsed corners give no usable centre.
    if (!std::isfinite(distance) || !std::isfinite(yaw) || !std::isfinite(bearing))
        return false;
    pose->bearing = bearing;
    pose->yaw = yaw;
    pose->distance = distance;
    return true;
}

namespace {

// The pose's geometry needs tan(fov / 2) to be positive and finite.
bool usableFieldOfView(double fov)
{
    return fov > 0 && fov < CV_PI;
}

}  // namespace

// A failed init leaves nothing of an earlier one running: no source, no
// window.
bool QRLocation::init(int camera, double fov, bool debug)
{
    if (!usableFieldOfView(fov) || !capture.open(camera)) {
        destroy();
        return false;
    }
    return setUp(fov, debug);
}

bool QRLocation::init(const std::string& source, double fov, bool debug, int apiPreference)
{
    if (!usableFieldOfView(fov) || !capture.open(source, apiPreference)) {
        destroy();
        return false;
    }
    return setUp(fov, debug);
}

bool QRLocation::setUp(double fov, bool debug)
{
    this->fov = fov;
    this->debug = debug;
    grayImage.release();
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    // The image library aborts the process when it opens a window without a
    // display, so without one the frames are simply not shown.
    if (debug && !windowOpen && ui::displayAvailable()) {
        cv::namedWindow(DEBUG_WINDOW, cv::WINDOW_AUTOSIZE);
        windowOpen = true;
    } else if (!debug && windowOpen) {
        cv::destroyWindow(DEBUG_WINDOW);
        windowOpen = false;
    }
    return true;
}

bool QRLocation::getQRPose(QRPose* pose)
{
    if (!capture.isOpened() || !capture.read(frame) || frame.empty())
        return false;
    // Image sequences pass 16-bit files through as they are (industrial
    // cameras export them); they are brought to 8 bits. Any other depth or
    // channel count is no usable frame: this class reports only through its
    // result.
    if (frame.depth() == CV_16U)
        frame.convertTo(frame, CV_8U, 1.0 / 257);
    if (frame.depth() != CV_8U)
        return false;
    // cvtColor and copyTo reuse grayImage while the frame size stays the
    // same and give it the new size when it changes. Its rows are packed,
    // exactly as wide as the frame, which is what zbar's "Y800" expects.
    switch (frame.channels()) {
    case 1: frame.copyTo(grayImage); break;
    case 3: cv::cvtColor(frame, grayImage, cv::COLOR_BGR2GRAY); break;
    case 4: cv::cvtColor(frame, grayImage, cv::COLOR_BGRA2GRAY); break;
    default: return false;
    }
    CV_Assert(grayImage.isContinuous());

    if (windowOpen) {
        cv::imshow(DEBUG_WINDOW, grayImage);
        cv::waitKey(50);
    }

    // The zbar image borrows grayImage's pixels; it is released on return.
    const unsigned width = static_cast<unsigned>(grayImage.cols);
    const unsigned height = static_cast<unsigned>(grayImage.rows);
    zbar::Image image(width, height, "Y800", grayImage.data, static_cast<unsigned long>(width) * height);
    const int n = scanner.scan(image);
    int visited = 0;
    for (zbar::Image::SymbolIterator symbol = image.symbol_begin(); visited < n && symbol != image.symbol_end();
         ++symbol, ++visited) {
        if (getQRPose(symbol, pose))
            return true;
    }
    return false;
}

bool QRLocation::getQRPose(const zbar::Image::SymbolIterator& symbol, QRPose* pose)
{
    const double size = codeSizeFromPayload(symbol->get_type_name(), symbol->get_data());
    if (size == 0)
        return false;
    return getQRPose(symbol, size, pose);
}

bool QRLocation::getQRPose(const zbar::Image::SymbolIterator& symbol, double size, QRPose* pose)
{
    if (symbol->get_location_size() < 4 || grayImage.empty())
        return false;
    std::array<cv::Point2d, 4> corners;
    for (unsigned k = 0; k < 4; ++k)
        corners[k] = cv::Point2d(symbol->get_location_x(k), symbol->get_location_y(k));
    return poseFromCorners(corners, grayImage.size(), fov, size, pose);
}

void QRLocation::destroy()
{
    grayImage.release();
    if (windowOpen) {
        cv::destroyWindow(DEBUG_WINDOW);
        windowOpen = false;
    }
    capture.release();
}
