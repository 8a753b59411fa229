/*
 * Estimates a plate's slant and shears it upright. fastdeskew counts the direction of the second
 * corner eigenvector at every blockSize-th pixel in 180 one-degree bins, smooths the counts with a
 * five-wide moving average, turns the peak into an angle and hands an untouched copy of the input
 * to correctPlateImage. histogramChart and drawHist picture such a bin sequence.
 */
#include "FastDeskew.h"

#include "DebugWindows.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pr {

// Degrees of atan2(x, y), measured from the y axis and truncated: angle(1, 1) is 45 and angle(1,
// -1) is 135.
int angle(float x, float y)
{
    return static_cast<int>(180.0 * std::atan2(static_cast<double>(x), static_cast<double>(y)) / 3.1415);
}

// n values give n - windowsSize + 1 averages, output i covering inputs i..i+windowsSize-1, so 180
// bins and a window of 5 give 176. A window below 1 or wider than the input gives an empty result.
std::vector<float> avgfilter(std::vector<float> angle_list, int windowsSize)
{
    std::vector<float> angle_list_filtered;
    const int n = static_cast<int>(angle_list.size());
    if (windowsSize < 1 || windowsSize > n)
        return angle_list_filtered;
    angle_list_filtered.resize(n - windowsSize + 1);
    for (int i = 0; i < n - windowsSize + 1; i++) {
        float sum = 0.0f;
        for (int j = 0; j < windowsSize; j++)
            sum += angle_list[i + j];
        angle_list_filtered[i] = sum / static_cast<float>(windowsSize);
    }
    return angle_list_filtered;
}

cv::Mat histogramChart(const std::vector<float>& seq)
{
    if (seq.empty())
        return cv::Mat();
    // Bars grow up from the bottom, scaled so that the maximum reaches the top: with a maximum of
    // 40, a value of 10 draws 75 pixels. Negative bars fall below the image and are clipped away.
    cv::Mat image(300, static_cast<int>(seq.size()), CV_8U, cv::Scalar(0));
    const float l = *std::max_element(seq.begin(), seq.end());
    for (size_t i = 0; i < seq.size(); i++) {
        // A sequence without a positive maximum draws no bars.
        int p = 0;
        if (l > 0.0f && std::isfinite(seq[i]))
            p = static_cast<int>(std::max(-1000.0f, std::min(1000.0f, seq[i] / l * 300.0f)));
        int x = static_cast<int>(i);
        cv::line(image, cv::Point(x, 300), cv::Point(x, 300 - p), cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    }
    return image;
}

void drawHist(std::vector<float> seq)
{
    if (seq.empty())
        return;
    const cv::Mat image = histogramChart(seq);
    if (debugWindowsAvailable())
        cv::imshow("vis", image);
}

// maxAngle is unused. For angle 45 on a 36-row plate the padding is tan(0.785) * 36, about 35.97,
// which widens the output by 35 columns, and the corner shift is int(36 * sin(0.785)) = 25. Angle
// 0 gives the identity map.
cv::Mat correctPlateImage(cv::Mat skewPlate, float angle, float /*maxAngle*/)
{
    if (!std::isfinite(angle))
        CV_Error(cv::Error::StsBadArg, "correctPlateImage: the angle is not a finite number");
    const int w = skewPlate.cols;
    const int h = skewPlate.rows;
    // Near 90 degrees the tangent grows past any width an image can have;
    // converting such a padding to int would be undefined.
    const double padding = std::tan(static_cast<double>(std::fabs(angle) / 180.0f) * 3.14) * h;
    if (!(std::fabs(padding) < std::numeric_limits<int>::max() - w))
        CV_Error(cv::Error::StsOutOfRange,
                 cv::format("correctPlateImage: an angle of %g degrees widens the plate past any image width",
                            static_cast<double>(angle)));
    const int extend_padding = static_cast<int>(padding);
    const int interval_abs = std::abs(static_cast<int>(h * std::sin(static_cast<double>(angle / 180.0f) * 3.14)));
    const float interval = static_cast<float>(interval_abs);

    // A steep slant on a narrow crop would shrink the output to nothing.
    if (w + extend_padding <= 0)
        return skewPlate.clone();
    const cv::Size size(w + extend_padding, h);

    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    cv::Point2f pts1[4] = {cv::Point2f(0, 0), cv::Point2f(0, fh), cv::Point2f(fw, 0), cv::Point2f(fw, fh)};
    cv::Point2f pts2[4];
    int flags;
    // A positive angle moves the top-left corner right and the bottom-right corner left by the
    // shift; otherwise the bottom-left corner moves right and the top-right corner left. The
    // target corners stay within columns 0..w, so the added columns come out black.
    if (angle > 0) {
        pts2[0] = cv::Point2f(interval, 0);
        pts2[1] = cv::Point2f(0, fh);
        pts2[2] = cv::Point2f(fw, 0);
        pts2[3] = cv::Point2f(fw - interval, fh);
        flags = cv::INTER_LINEAR;
    } else {
        pts2[0] = cv::Point2f(0, 0);
        pts2[1] = cv::Point2f(interval, fh);
        pts2[2] = cv::Point2f(fw - interval, 0);
        pts2[3] = cv::Point2f(fw, fh);
        flags = cv::INTER_CUBIC;
    }
    cv::Mat M = cv::getPerspectiveTransform(pts1, pts2);
    cv::Mat out;
    cv::warpPerspective(skewPlate, out, M, size, flags, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

cv::Mat fastdeskew(cv::Mat skewImage, int blockSize)
{
    if (blockSize < 1)
        CV_Error(cv::Error::StsBadArg, "fastdeskew: blockSize must be at least 1");
    if (skewImage.empty())
        CV_Error(cv::Error::StsBadArg, "fastdeskew: the plate image is empty");

    const int FILTER_WINDOWS_SIZE = 5;
    std::vector<float> angle_list(180, 0.0f);
    cv::Mat bak;
    // The copy keeps the input's channels for the final warp; only the estimate works on grey.
    skewImage.copyTo(bak);
    if (skewImage.channels() == 3)
        cv::cvtColor(skewImage, skewImage, cv::COLOR_RGB2GRAY);

    if (skewImage.channels() == 1) {
        cv::Mat eigen;
        cv::cornerEigenValsAndVecs(skewImage, eigen, blockSize, 5, cv::BORDER_DEFAULT);
        for (int j = 0; j < skewImage.rows; j += blockSize) {
            for (int i = 0; i < skewImage.cols; i += blockSize) {
                const cv::Vec6f& e = eigen.at<cv::Vec6f>(j, i);
                // Non-finite pixels (a float image) give no direction.
                if (!std::isfinite(e[4]) || !std::isfinite(e[5]))
                    continue;
                const int angle_cell = angle(e[4], e[5]);
                // atan2 spans -180..180, and folding onto 0..179 puts opposite directions in one
                // bin: -30 and 150 both go to bin 150, and -180 and 180 both go to bin 0.
                angle_list[(angle_cell + 180) % 180] += 1.0f;
            }
        }
    }

    std::vector<float> filtered = avgfilter(angle_list, FILTER_WINDOWS_SIZE);
    // Adding 2 recentres the index, since average i is centred on bin i + 2. With every bin empty
    // (no single-channel image, or no finite direction) the first average wins and maxPos starts
    // at 2.
    int maxPos = static_cast<int>(std::max_element(filtered.begin(), filtered.end()) - filtered.begin()) +
                 FILTER_WINDOWS_SIZE / 2;
    if (maxPos > ANGLE_MAX)
        maxPos = (-maxPos + 90 + 180) % 180;
    if (maxPos < ANGLE_MIN)
        maxPos -= 90;
    maxPos = 90 - maxPos;
    return correctPlateImage(bak, static_cast<float>(maxPos), 60.0f);
}

}  // namespace pr
