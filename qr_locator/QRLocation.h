// Camera pose relative to a QR code whose physical side length is written
// into the code itself ("QRLocation,<size>").
#ifndef QR_LOCATION_H
#define QR_LOCATION_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <zbar.h>

#include <array>
#include <string>

// Where the code is, seen from the camera.
struct QRPose {
    double bearing;   // radians from the optical axis to the code's centre, positive to the right
    double yaw;       // radians the code's plane is turned about the vertical axis
    double distance;  // in the unit of the size written in the code
};

// Physical size written in a usable code, or 0 when the symbol is not one:
// the type must be "QR-Code" and the payload (its first 127 bytes) must start
// with "QRLocation," followed by a positive, finite number.
double codeSizeFromPayload(const std::string& typeName, const std::string& data);

// Pose of a code of the given physical size from its four corners as zbar
// reports them (0 top-left, 1 bottom-left, 2 bottom-right, 3 top-right; image
// y grows downwards) in an image of imageSize taken with vertical field of
// view fov. Returns false, leaving *pose alone, when the corners do not form
// an upright, measurable code.
bool poseFromCorners(const std::array<cv::Point2d, 4>& corners, cv::Size imageSize, double fov, double size,
                     QRPose* pose);

class QRLocation {
public:
    QRLocation() = default;
    QRLocation(const QRLocation&) = delete;
    QRLocation& operator=(const QRLocation&) = delete;

    // Opens camera `camera`. False when it cannot be opened, or when fov (the
    // vertical field of view, radians) does not lie strictly between 0 and pi.
    bool init(int camera, double fov, bool debug);
    // Opens a video file or an image sequence ("frame_%03d.png") instead of a
    // camera, through the given capture backend (cv::CAP_IMAGES reads a
    // sequence whose frame size changes). False when it cannot be opened or
    // fov is unusable. A failed init of either kind leaves nothing of an
    // earlier one open (source or debug window).
    bool init(const std::string& source, double fov, bool debug, int apiPreference = cv::CAP_ANY);

    // Reads the next frame and takes the pose from its first usable code.
    // False, leaving *pose alone, when there is no frame or no usable code.
    // 16-bit frames are scaled to 8 bits; frames of another depth, or with
    // other than 1, 3 or 4 channels, give false.
    bool getQRPose(QRPose* pose);
    // Pose from the symbol `symbol` points at, if it is a usable code.
    bool getQRPose(const zbar::Image::SymbolIterator& symbol, QRPose* pose);
    // Pose from the symbol's corners for a code of side `size`.
    bool getQRPose(const zbar::Image::SymbolIterator& symbol, double size, QRPose* pose);

    // Releases the grey image, the debug window and the capture source.
    // Harmless to call more than once.
    void destroy();

private:
    bool setUp(double fov, bool debug);

    cv::VideoCapture capture;
    double fov = 0.0;
    bool debug = false;
    cv::Mat grayImage;
    zbar::ImageScanner scanner;

    cv::Mat frame;              // last frame read, its buffer reused
    bool windowOpen = false;    // "debugui" was made (only with a display)
};

#endif
