// Small image helpers of the recognition library.
#ifndef PR_UTIL_H
#define PR_UTIL_H

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace util {

template <class T>
void swap(T& a, T& b)
{
    T c(a);
    a = b;
    b = c;
}

// Deep copy of image under rect, clamped so that it never includes the
// image's last row or column.
inline cv::Mat cropFromImage(const cv::Mat& image, cv::Rect rect)
{
    int w = image.cols - 1;
    int h = image.rows - 1;
    rect.x = std::max(rect.x, 0);
    rect.y = std::max(rect.y, 0);
    rect.height = std::min(rect.height, h - rect.y);
    rect.width = std::min(rect.width, w - rect.x);
    cv::Mat cropped;
    image(rect).copyTo(cropped);
    return cropped;
}

// The content of a rotated box, upright, in the box's size. No program calls
// it.
inline cv::Mat cropBox2dFromImage(const cv::Mat& image, cv::RotatedRect rect)
{
    // The image library's patch reader crashes on a centre it cannot turn
    // into pixel coordinates (NaN, infinite, beyond the int range), as a
    // network's regression output may give.
    const float FARTHEST_CENTRE = 1e8f;
    if (!(std::fabs(rect.center.x) <= FARTHEST_CENTRE && std::fabs(rect.center.y) <= FARTHEST_CENTRE))
        CV_Error(cv::Error::StsBadArg, "cropBox2dFromImage: the box's centre is not a pixel position");
    float angle = rect.angle;
    cv::Size rect_size(static_cast<int>(rect.size.width), static_cast<int>(rect.size.height));
    if (angle < -45.f) {
        angle += 90.f;
        swap(rect_size.width, rect_size.height);
    }
    cv::Mat M = cv::getRotationMatrix2D(rect.center, angle, 1.0);
    cv::Mat rotated, cropped;
    cv::warpAffine(image, rotated, M, image.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    cv::getRectSubPix(rotated, rect_size, rect.center, cropped, rotated.depth());
    return cropped;
}

// 256-bin histogram of the hue plane (8-bit hue runs 0..179). No program
// calls it.
inline cv::Mat calcHist(const cv::Mat& image)
{
    cv::Mat hsv;
    cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
    std::vector<cv::Mat> hsv_planes;
    cv::split(hsv, hsv_planes);
    cv::Mat hist;
    int histSize = 256;
    float range[] = {0, 255};
    const float* histRange = {range};
    cv::calcHist(&hsv_planes[0], 1, nullptr, cv::Mat(), hist, 1, &histSize, &histRange, true, true);
    return hist;
}

// Pearson correlation of the two images' hue histograms. No program calls
// it.
inline float computeSimilir(const cv::Mat& A, const cv::Mat& B)
{
    cv::Mat histA = calcHist(A);
    cv::Mat histB = calcHist(B);
    return static_cast<float>(cv::compareHist(histA, histB, cv::HISTCMP_CORREL));
}

}  // namespace util

#endif
