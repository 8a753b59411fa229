/*
 * Builds the test frames. It renders real QR codes with OpenCV's encoder and Code 128 bar codes by
 * hand, warps each code by perspective onto given corner positions in a white frame, and writes
 * the frames as an MJPG video or a PNG sequence. The corners come from trapezoid, square and
 * rotated in pixel-edge coordinates, and frameWith shifts them by half a pixel for the warp.
 * TempDir owns the output directory and removes it on destruction, so anything written into it
 * must be read while it is alive.
 */
#include "qr_test_frames.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qrtest {

cv::Mat renderQR(const std::string& payload)
{
    cv::Mat code;
    // The encoder's image includes a white quiet-zone border, which the crop below removes.
    cv::QRCodeEncoder::create()->encode(payload, code);
    if (code.empty())
        throw std::runtime_error("QRCodeEncoder could not encode \"" + payload + "\"");
    // The finder patterns fill three corners, so the dark pixels' bounding
    // box is exactly the module area.
    cv::Rect modules = cv::boundingRect(code == 0);
    return code(modules).clone();
}

cv::Mat renderCode128(const std::string& text, int height)
{
    // Bar and space widths of symbol values 0 to 105, then the stop pattern.
    static const char* const PATTERNS[] = {
        "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
        "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
        "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
        "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
        "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
        "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
        "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
        "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
        "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
        "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
        "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};
    // START_B and STOP are Code 128 symbol values that index PATTERNS, STOP being its last entry.
    // QUIET is the white margin width in modules.
    const int START_B = 104, STOP = 106, QUIET = 10;

    std::vector<int> symbols = {START_B};
    int checksum = START_B;
    for (size_t k = 0; k < text.size(); ++k) {
        // Set B maps the character codes 32 to 127 to the values 0 to 95; anything else throws.
        int value = static_cast<unsigned char>(text[k]) - 32;
        if (value < 0 || value > 95)
            throw std::runtime_error("Code 128 set B cannot encode \"" + text + "\"");
        symbols.push_back(value);
        // The start symbol counts once, and each character is weighted by its position. For
        // example, "AB" gives 104 + 1 × 33 + 2 × 34 = 205, and 205 % 103 = 102.
        checksum += static_cast<int>(k + 1) * value;
    }
    symbols.push_back(checksum % 103);
    symbols.push_back(STOP);

    std::vector<uchar> row(QUIET, 255);
    for (int symbol : symbols) {
        bool bar = true;
        // Each digit is a width in modules, with bars and spaces alternating and starting with a
        // bar, so the stop pattern's odd count of digits ends on a bar.
        for (const char* width = PATTERNS[symbol]; *width; ++width, bar = !bar)
            row.insert(row.end(), *width - '0', bar ? 0 : 255);
    }
    row.insert(row.end(), QUIET, 255);
    // repeat() hands back its argument itself for a height of 1, so the row
    // must not borrow the vector's memory.
    cv::Mat line = cv::Mat(1, static_cast<int>(row.size()), CV_8UC1, row.data()).clone();
    return cv::repeat(line, height, 1);
}

Corners trapezoid(double left, double right, double centreY, double leftLength, double rightLength)
{
    // The corner order is top-left, bottom-left, bottom-right, top-right, with each side centred
    // on centreY.
    return {cv::Point2d(left, centreY - leftLength / 2), cv::Point2d(left, centreY + leftLength / 2),
            cv::Point2d(right, centreY + rightLength / 2), cv::Point2d(right, centreY - rightLength / 2)};
}

Corners square(double centreX, double centreY, double side)
{
    return trapezoid(centreX - side / 2, centreX + side / 2, centreY, side, side);
}

Corners rotated(const Corners& corners, double degrees)
{
    cv::Point2d centre(0, 0);
    for (const auto& p : corners)
        centre += p / 4.0;
    const double c = std::cos(degrees * CV_PI / 180), s = std::sin(degrees * CV_PI / 180);
    Corners turned;
    for (size_t k = 0; k < 4; ++k) {
        cv::Point2d d = corners[k] - centre;
        // With y pointing down in the image, a positive angle turns clockwise on screen.
        turned[k] = centre + cv::Point2d(c * d.x - s * d.y, s * d.x + c * d.y);
    }
    return turned;
}

cv::Mat frameWith(cv::Size size, const std::vector<std::pair<cv::Mat, Corners>>& codes)
{
    cv::Mat grey(size, CV_8UC1, cv::Scalar(255));
    for (const auto& [modules, corners] : codes) {
        // Sharp module edges: enlarge without blending first, so that the
        // warp's interpolation only softens the edges by about a pixel.
        cv::Mat code;
        // 16 times nearest-neighbour enlargement keeps each module a solid block before the warp.
        cv::resize(modules, code, cv::Size(), 16, 16, cv::INTER_NEAREST);
        // warpPerspective works on pixel centres; the corners are pixel edges.
        const double w = code.cols, h = code.rows;
        cv::Point2f from[4] = {{-0.5f, -0.5f}, {-0.5f, float(h - 0.5)}, {float(w - 0.5), float(h - 0.5)},
                               {float(w - 0.5), -0.5f}};
        cv::Point2f to[4];
        for (int k = 0; k < 4; ++k)
            to[k] = cv::Point2f(float(corners[k].x - 0.5), float(corners[k].y - 0.5));
        cv::Mat warped;
        cv::warpPerspective(code, warped, cv::getPerspectiveTransform(from, to), size, cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(255));
        // The warp fills everything outside the code with white, so taking the minimum adds each
        // code's dark modules and keeps the codes placed earlier.
        grey = cv::min(grey, warped);
    }
    cv::Mat frame;
    // Returned as three-channel BGR, the kind of frame a VideoWriter opened in colour expects.
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    return frame;
}

std::string writeVideo(const std::string& directory, const std::string& name, const std::vector<cv::Mat>& frames)
{
    const std::string path = directory + "/" + name;
    // 5 frames per second, sized by the first frame; an empty list makes at() throw.
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5, frames.at(0).size());
    if (!writer.isOpened())
        throw std::runtime_error("cannot write video " + path);
    for (const auto& frame : frames)
        writer.write(frame);
    return path;
}

std::string writeImages(const std::string& directory, const std::vector<cv::Mat>& frames)
{
    for (size_t k = 0; k < frames.size(); ++k) {
        // Two-digit numbering matches the %02d pattern returned for opening with cv::CAP_IMAGES.
        const std::string path = cv::format("%s/frame_%02d.png", directory.c_str(), int(k));
        if (!cv::imwrite(path, frames[k]))
            throw std::runtime_error("cannot write " + path);
    }
    return directory + "/frame_%02d.png";
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qr_locator_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern becomes the created path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload is used so that a failed removal is ignored instead of throwing from
    // the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace qrtest
