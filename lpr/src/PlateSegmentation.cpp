/*
 * Splits a colour plate image into character rectangles and cuts them out. A small network scores
 * windows slid across the plate's first 135 columns, giving a three-row response map.
 * templateMatchFinding fits a seven-point spacing template to the smoothed map, and refineRegion
 * widens each point into a strip and, after the first, narrows it to the central tall contour of a
 * Niblack-binarized crop. segmentPlatePipline runs these steps in order, then ExtractRegions cuts,
 * grays and equalizes each rectangle into the PlateInfo.
 */
#include "PlateSegmentation.h"

#include "DebugWindows.h"
#include "modelLoading.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pr {

namespace {

// Columns the window scan covers, whatever the plate's width.
const int SCAN_WIDTH = 135;

// Each window is scaled to this size for the network, and the constructor probes with the same
// shape.
const cv::Size WINDOW_INPUT_SIZE(22, 22);

// Character type expected at each position of the rectangle list.
CharType typeOfPosition(size_t index)
{
    if (index == 0)
        return CHINESE;
    if (index == 1)
        return LETTER;
    return LETTER_NUMS;
}

}  // namespace

PlateSegmentation::PlateSegmentation(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
    checkNetworkAnswer(net, {1, 1, WINDOW_INPUT_SIZE.height, WINDOW_INPUT_SIZE.width}, prototxt, caffemodel,
                       "three scores per window", [](const cv::Mat& scores) { return scores.total() == 3; });
}

cv::Mat PlateSegmentation::classifyResponse(const cv::Mat& cropped)
{
    // With crop set, blobFromImage scales to cover 22 x 22 and cuts the centre: a 16 x 35 window
    // becomes 22 x 48 and keeps its middle 22 rows.
    cv::Mat inputBlob = cv::dnn::blobFromImage(cropped, 1 / 255.0, WINDOW_INPUT_SIZE, cv::Scalar(0, 0, 0, 0),
                                               false, true);
    net.setInput(inputBlob, "data");
    cv::Mat scores = net.forward();
    if (scores.type() != CV_32F || scores.total() != 3)
        CV_Error(cv::Error::StsBadSize, "the segmentation network must answer three float scores per window");
    return scores.reshape(1, 1);
}

void PlateSegmentation::segmentPlateBySlidingWindows(cv::Mat& plateImage, int windowsWidth, int stride,
                                                     cv::Mat& respones)
{
    if (!respones.empty())
        CV_Error(cv::Error::StsBadArg, "segmentPlateBySlidingWindows: the response map must be empty on entry");
    if (stride < 1)
        CV_Error(cv::Error::StsBadArg, "segmentPlateBySlidingWindows: the stride must be at least 1");

    cv::Mat plateImageGray;
    cv::cvtColor(plateImage, plateImageGray, cv::COLOR_BGR2GRAY);

    // Windows are rows - 1 high and end by column 134; a smaller plate
    // would put them outside the image, so it is not scanned at all.
    const int height = plateImage.rows - 1;
    if (plateImage.cols < SCAN_WIDTH || height < 1 || windowsWidth < 1)
        return;

    // With window width 16 and stride 1, x runs 0 to 119, 120 windows; the transpose leaves 3 x
    // 120, one row per score and one column per window.
    for (int x = 0; x < SCAN_WIDTH - windowsWidth + 1; x += stride) {
        cv::Mat window = plateImageGray(cv::Rect(x, 0, windowsWidth, height));
        respones.push_back(classifyResponse(window));
    }
    if (!respones.empty())
        respones = respones.t();
}

void PlateSegmentation::templateMatchFinding(const cv::Mat& respones, int windowsWidth,
                                             std::pair<float, std::vector<int>>& candidatePts)
{
    // A placement replaces best only with a strictly greater loss, so ties keep the earliest; if
    // none fits, candidatePts gets -10 and an empty list.
    float best = -10.0f;
    std::vector<int> kept;

    if (!respones.empty()) {
        if (respones.type() != CV_32F || respones.rows != 3)
            CV_Error(cv::Error::StsBadArg, "templateMatchFinding: the response map must be 3 rows of floats");
        const int cols = respones.cols;
        // The smoothing goes into the caller's pixels on purpose: the map
        // is read afterwards as the smoothed scores.
        float* engNum_prob = const_cast<float*>(respones.ptr<float>(0));
        float* false_prob = const_cast<float*>(respones.ptr<float>(1));
        const float* ch_prob = respones.ptr<float>(2);
        avgfilter(engNum_prob, cols, 5);
        avgfilter(false_prob, cols, 5);

        // Starts 0, 2, ..., 18 and widths windowsWidth - 5 to windowsWidth + 4 are tried with gaps
        // from windowsWidth / 2 up to windowsWidth - 1; row 2 is not smoothed.
        for (int start = 0; start < 20; start += 2) {
            for (int width = windowsWidth - 5; width < windowsWidth + 5; width++) {
                if (width < 1)
                    continue;  // positions must increase along the plate
                for (int interval = windowsWidth / 2; interval < windowsWidth; interval++) {
                    const int cp1_ch = start;
                    // Start 0, width 16 and interval 8 give points 0, 16, 40, 56, 73, 91, 109; the
                    // placement counts only if 109 < cols.
                    const int cp2_p0 = cp1_ch + width;
                    const int cp3_p1 = cp2_p0 + width + interval;
                    const int cp4_p2 = cp3_p1 + width;
                    const int cp5_p3 = cp4_p2 + width + 1;
                    const int cp6_p4 = cp5_p3 + width + 2;
                    const int cp7_p5 = cp6_p4 + width + 2;
                    if (cp1_ch < 0 || cp7_p5 >= cols)
                        continue;
                    // The first point is rewarded by its row-2 score, the last five penalised by
                    // row 1; the second is not scored.
                    float loss = ch_prob[cp1_ch] * 3.0f - (false_prob[cp3_p1] + false_prob[cp4_p2] +
                                                           false_prob[cp5_p3] + false_prob[cp6_p4] +
                                                           false_prob[cp7_p5]);
                    if (loss > best) {
                        best = loss;
                        kept = {cp1_ch, cp2_p0, cp3_p1, cp4_p2, cp5_p3, cp6_p4, cp7_p5};
                    }
                }
            }
        }
    }
    candidatePts.first = best;
    candidatePts.second = kept;
}

void PlateSegmentation::segmentPlatePipline(PlateInfo& plateInfo, int stride, std::vector<cv::Rect>& Char_rects)
{
    cv::Mat plateImage = plateInfo.getPlateImage();
    cv::Mat plateImageGray;
    cv::cvtColor(plateImage, plateImageGray, cv::COLOR_BGR2GRAY);

    cv::Mat respones;
    segmentPlateBySlidingWindows(plateImage, DEFAULT_WIDTH, stride, respones);

    std::pair<float, std::vector<int>> sections(0.0f, std::vector<int>());
    // Map columns lie stride pixels apart, so width goes in columns (16 at stride 2 is 8) and
    // positions are scaled back to pixels before refining.
    templateMatchFinding(respones, DEFAULT_WIDTH / stride, sections);
    if (sections.second.empty())
        return;  // too few windows for any placement: no characters

    for (int& pos : sections.second)
        pos *= stride;
    refineRegion(plateImageGray, sections.second, 5, Char_rects);
}

void avgfilter(float* angle_list, int size, int windowsSize)
{
    if (size <= 0 || windowsSize < 1)
        return;
    // The copy lets every output read unsmoothed neighbours; smoothing in place would feed earlier
    // results into later ones.
    std::vector<float> filterd(angle_list, angle_list + size);
    cv::Mat kernal = cv::getGaussianKernel(windowsSize, 3.0, CV_32F);
    const float* kernel = kernal.ptr<float>();
    const int r = windowsSize / 2;
    for (int i = 0; i < size; i++) {
        float avg = 0.0f;
        for (int j = 0; j < windowsSize; j++) {
            // Dropped terms are not re-weighted: with size 120 and window 5, i = 0 sums only
            // neighbours 1 and 2, and i = 117 to 119 become 0.
            if (i + j - r > 0 && i + j + r < size - 1)
                avg += filterd[i + j - r] * kernel[j];
        }
        angle_list[i] = avg;
    }
}

cv::Mat histogramChart(const float* seq, int size)
{
    if (size <= 0)
        return cv::Mat();
    cv::Mat image(300, size, CV_8U, cv::Scalar(0));
    float l = *std::max_element(seq, seq + size);
    for (int i = 0; i < size; i++) {
        // An all-zero (or non-positive) sequence draws no bars.
        int h = 0;
        if (l > 0.0f && std::isfinite(seq[i] / l))
            h = static_cast<int>(std::max(-1000.0, std::min(1000.0, seq[i] / l * 300.0)));
        cv::line(image, cv::Point(i, 300), cv::Point(i, 300 - h), cv::Scalar(255, 255, 255), 1, cv::LINE_8, 0);
    }
    cv::resize(image, image, cv::Size(600, 100), 0, 0, cv::INTER_LINEAR);
    return image;
}

void drawHist(float* seq, int size, const char* name)
{
    if (size <= 0)
        return;
    const cv::Mat image = histogramChart(seq, size);
    if (debugWindowsAvailable())
        cv::imshow(name, image);
}

// Corners are clamped into bdSize and cv::Rect spans them without the far corner: centre (10, 17),
// 8 left and right, 15 up, 16 down give a 16 x 31 box at (2, 2).
cv::Rect boxFromCenter(const cv::Point center, int left, int right, int top, int bottom, cv::Size bdSize)
{
    cv::Point p1(center.x - left, center.y - top);
    cv::Point p2(center.x + right, center.y + bottom);
    p1.x = std::max(p1.x, 0);
    p1.y = std::max(p1.y, 0);
    p2.x = std::min(p2.x, bdSize.width - 1);
    p2.y = std::min(p2.y, bdSize.height - 1);
    return cv::Rect(p1, p2);
}

cv::Rect boxPadding(cv::Rect rect, int left, int right, int top, int bottom, cv::Size bdSize)
{
    cv::Point center(rect.x + (rect.width >> 1), rect.y + (rect.height >> 1));
    return boxFromCenter(center, (rect.width >> 1) + left, (rect.width >> 1) + right, (rect.height >> 1) + top,
                         (rect.height >> 1) + bottom, bdSize);
}

void computeSafeMargin(int& val, const int& rows)
{
    val = std::min(val, rows);
    val = std::max(val, 0);
}

void PlateSegmentation::refineRegion(cv::Mat& plateImage, const std::vector<int>& candidatePts, const int padding,
                                     std::vector<cv::Rect>& rects)
{
    // Positions 4 and 5 give the strip width; without them there is no
    // template to refine.
    if (candidatePts.size() < 6 || plateImage.rows < 2)
        return;

    const int w = candidatePts[5] - candidatePts[4];
    const int cols = plateImage.cols;
    const int rows = plateImage.rows;

    for (size_t i = 0; i < candidatePts.size(); i++) {
        // Every strip is as wide as the gap from point 4 to point 5 plus padding: with points 0
        // and 16, w 18 and padding 5, the first two span columns [0, 23) and [11, 39).
        int left = (i == 0) ? candidatePts[i] : candidatePts[i] - padding;
        int right = candidatePts[i] + w + padding;
        computeSafeMargin(right, cols);
        computeSafeMargin(left, cols);

        cv::Rect roi(left, 0, std::max(right - left, 0), rows - 1);
        if (i == 0 || roi.width == 0) {
            // The Chinese character is kept as its strip; an empty strip
            // has nothing to refine.
            rects.push_back(roi);
            continue;
        }
        cv::Mat roiImage;
        plateImage(roi).copyTo(roiImage);

        cv::Mat roi_thres;
        // niBlackThreshold takes an 8-bit single-channel image, so plateImage must be the gray
        // plate; block 15 and k 0.27 set its local threshold.
        cv::ximgproc::niBlackThreshold(roiImage, roi_thres, 255, cv::THRESH_BINARY, 15, 0.27,
                                       cv::ximgproc::BINARIZATION_NIBLACK);

        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(roi_thres, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

        cv::Point boxCenter(roiImage.cols >> 1, roiImage.rows >> 1);
        cv::Rect final_bdbox;
        cv::Point final_center;
        int final_dist = INT_MAX;

        // Of the contours taller than half the plate, the one whose box centre is horizontally
        // nearest the strip centre wins, the first on ties.
        for (const auto& contour : contours) {
            cv::Rect bdbox = cv::boundingRect(contour);
            cv::Point center(bdbox.x + (bdbox.width >> 1), bdbox.y + (bdbox.height >> 1));
            int dist = (center.x - boxCenter.x) * (center.x - boxCenter.x);
            if (dist < final_dist && bdbox.height > rows >> 1) {
                final_dist = dist;
                final_center = center;
                final_bdbox = bdbox;
            }
        }

        // If no contour qualified, the box is still empty at (0, 0), and the padding below makes a
        // small box in the strip's top-left corner.
        const cv::Size size(roiImage.cols, roiImage.rows);
        const int h = final_bdbox.height;
        const int wb = final_bdbox.width;
        // h / wb > 3.5, with an empty box (0 / 0) never counting as thin.
        const bool tall = (wb == 0) ? (h > 0) : (static_cast<float>(h) / static_cast<float>(wb) > 3.5f);
        // A box over 3.5 times as tall as wide with area at most 9 is replaced by one reaching 8
        // columns either side of its centre; the last character gets half padding except on the
        // right.
        if (tall && wb * h <= 9)
            final_bdbox = boxFromCenter(final_center, 8, 8, (rows >> 1) - 3, (rows >> 1) - 2, size);
        else if (i == candidatePts.size() - 1)
            final_bdbox = boxPadding(final_bdbox, padding / 2, padding, padding / 2, padding / 2, size);
        else
            final_bdbox = boxPadding(final_bdbox, padding, padding, padding, padding, size);

        // Boxes are relative to the strip; adding left returns them to plate columns, and y needs
        // nothing because strips start at row 0.
        final_bdbox.x += left;
        rects.push_back(final_bdbox);
    }
}

void PlateSegmentation::ExtractRegions(PlateInfo& plateInfo, std::vector<cv::Rect>& rects)
{
    cv::Mat plateImage = plateInfo.getPlateImage();
    const cv::Rect whole(0, 0, plateImage.cols, plateImage.rows);
    // Every rectangle yields one entry so position i keeps its type; an empty one gives an empty
    // image, later marked INVALID.
    for (size_t i = 0; i < rects.size(); i++) {
        cv::Mat charImage;
        if (!rects[i].empty()) {
            if ((rects[i] & whole) != rects[i])
                CV_Error(cv::Error::StsOutOfRange, "ExtractRegions: a character rectangle lies outside the plate");
            cv::Mat cut;
            plateImage(rects[i]).copyTo(cut);
            cv::cvtColor(cut, charImage, cv::COLOR_BGR2GRAY);
            cv::equalizeHist(charImage, charImage);
        }
        plateInfo.appendPlateChar(std::make_pair(typeOfPosition(i), charImage));
    }
}

}  // namespace pr
