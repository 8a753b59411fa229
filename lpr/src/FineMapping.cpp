#include "FineMapping.h"

#include "DebugWindows.h"
#include "modelLoading.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace pr {

namespace {

const cv::Size TRIM_INPUT_SIZE(66, 16);
// Edge products are clamped to this many pixels either way before they are
// truncated: an edge far outside the crop, or infinite, still converts, and
// the clamping to the crop below gives it the same columns as any edge past
// the crop. The margins are added in 64 bits, so no sum overflows either.
const double EDGE_COLUMN_LIMIT = 2147483648.0;

long long edgeColumn(float fraction, int cols)
{
    const double column = static_cast<double>(fraction * static_cast<float>(cols));
    return static_cast<long long>(std::max(-EDGE_COLUMN_LIMIT, std::min(EDGE_COLUMN_LIMIT, column)));
}

}  // namespace

cv::Range trimmedColumns(float left, float right, int cols, int leftPadding, int rightPadding)
{
    if (std::isnan(left) || std::isnan(right))
        return cv::Range(0, 0);
    const long long front = std::max(edgeColumn(left, cols) - leftPadding, 0LL);
    const long long back = std::min(edgeColumn(right, cols) + rightPadding, static_cast<long long>(cols) - 1);
    if (front >= back)
        return cv::Range(0, 0);
    return cv::Range(static_cast<int>(front), static_cast<int>(back));
}

FineMapping::FineMapping(std::string prototxt, std::string caffemodel)
    : net(readCaffeNetwork(prototxt, caffemodel))
{
    checkNetworkAnswer(net, {1, 3, TRIM_INPUT_SIZE.height, TRIM_INPUT_SIZE.width}, prototxt, caffemodel,
                       "at least two edges", [](const cv::Mat& edges) { return edges.total() >= 2; });
}

cv::Mat FineMapping::FineMappingHorizon(cv::Mat FinedVertical, int leftPadding, int rightPadding)
{
    cv::Mat inputBlob = cv::dnn::blobFromImage(FinedVertical, 1 / 255.0, TRIM_INPUT_SIZE, cv::Scalar(0, 0, 0),
                                               false, true);
    net.setInput(inputBlob, "data");
    cv::Mat prob = net.forward();
    CV_Assert(prob.total() >= 2);
    const float* edges = prob.ptr<float>();

    // A network that sees no plate may answer no number, or put the edges on
    // top of each other or the wrong way round; keep the crop rather than
    // fail the frame.
    const cv::Range columns = trimmedColumns(edges[0], edges[1], FinedVertical.cols, leftPadding, rightPadding);
    if (columns.empty())
        return FinedVertical.clone();
    return FinedVertical.colRange(columns).clone();
}

namespace {

// Adaptive-threshold offset of step i, running from lower to upper.
float thresholdOffset(int i, int sliceNum, int upper, int lower)
{
    // One step has no interval to divide; it uses lower.
    const float step = sliceNum > 1 ? static_cast<float>(upper - lower) / static_cast<float>(sliceNum - 1) : 0.0f;
    return static_cast<float>(i) * step + static_cast<float>(lower);
}

// Character-shaped bounding boxes: a fairly upright box of the given area
// range, or a thin upright stroke (a "1").
bool characterShaped(const cv::Rect& box, int minArea)
{
    const float lwRatio = static_cast<float>(box.height) / static_cast<float>(box.width);
    const int bdboxAera = box.width * box.height;
    return (lwRatio > 0.7 && bdboxAera > minArea && bdboxAera < 300) ||
           (lwRatio > 3.0 && bdboxAera > 10 && bdboxAera < 100);
}

// The character-shaped blobs of the plate under one adaptive threshold.
std::vector<cv::Rect> characterBoxes(const cv::Mat& proposal, int windows_size, float offset, int minArea)
{
    cv::Mat binary_adaptive;
    std::vector<std::vector<cv::Point>> contours;
    cv::adaptiveThreshold(proposal, binary_adaptive, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY,
                          windows_size, offset);
    cv::findContours(binary_adaptive, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> boxes;
    for (const auto& contour : contours) {
        cv::Rect bdbox = cv::boundingRect(contour);
        if (characterShaped(bdbox, minArea))
            boxes.push_back(bdbox);
    }
    return boxes;
}

}  // namespace

cv::Mat FineMapping::FineMappingVertical(cv::Mat InputProposal, int sliceNum, int upper, int lower,
                                         int windows_size)
{
    if (InputProposal.channels() != 1 && InputProposal.channels() != 3)
        CV_Error(cv::Error::StsBadArg, "FineMappingVertical: the plate must have one or three channels");
    const bool colour = InputProposal.channels() == 3;
    const bool showWindow = sliceNum > 0 && debugWindowsAvailable();

    cv::Mat PreInputProposal;
    cv::resize(InputProposal, PreInputProposal, cv::Size(FINEMAPPING_W, FINEMAPPING_H), 0, 0, cv::INTER_LINEAR);
    cv::Mat proposal;
    if (colour)
        cv::cvtColor(PreInputProposal, proposal, cv::COLOR_BGR2GRAY);
    else
        PreInputProposal.copyTo(proposal);

    std::vector<cv::Point> line_upper;
    std::vector<cv::Point> line_lower;
    int contours_nums = 0;

    for (int i = 0; i < sliceNum; i++) {
        for (const cv::Rect& bdbox :
             characterBoxes(proposal, windows_size, thresholdOffset(i, sliceNum, upper, lower), 100)) {
            line_upper.push_back(bdbox.tl());
            line_lower.push_back(bdbox.br());
            cv::circle(PreInputProposal, bdbox.tl(), 2, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
            cv::circle(PreInputProposal, bdbox.br(), 2, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
            contours_nums++;
        }
        if (showWindow) {
            cv::namedWindow("binary_adaptive", cv::WINDOW_NORMAL);
            cv::imshow("binary_adaptive", PreInputProposal);
            cv::waitKey(10);
        }
    }

    if (contours_nums <= 40) {
        // Dark characters on a light plate: search the inverted plate. The
        // inversion goes into a copy; the caller's pixels stay as they are.
        cv::Mat inverted;
        cv::bitwise_not(InputProposal, inverted);
        cv::Mat resized, eroded;
        cv::resize(inverted, resized, cv::Size(FINEMAPPING_W, FINEMAPPING_H), 0, 0, cv::INTER_LINEAR);
        cv::Mat kernal = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(1, 5));
        cv::erode(resized, eroded, kernal);
        if (colour)
            cv::cvtColor(eroded, proposal, cv::COLOR_BGR2GRAY);
        else
            proposal = eroded;

        for (int i = 0; i < sliceNum; i++) {
            for (const cv::Rect& bdbox :
                 characterBoxes(proposal, windows_size, thresholdOffset(i, sliceNum, upper, lower), 120)) {
                line_upper.push_back(bdbox.tl());
                line_lower.push_back(bdbox.br());
            }
        }
    }

    cv::Mat rgb;
    cv::copyMakeBorder(PreInputProposal, rgb, PADDING_UP_DOWN, PADDING_UP_DOWN, 0, 0, cv::BORDER_REPLICATE);

    float ka = 0.0f, kb = 0.0f;
    std::pair<int, int> A = FitLineRansac(line_upper, ka, -1);
    std::pair<int, int> B = FitLineRansac(line_lower, kb, 1);
    std::cout << ka << " " << kb << std::endl;

    const int rightX = rgb.cols - 1;
    cv::Point2f corners[4] = {cv::Point2f(static_cast<float>(rightX), static_cast<float>(B.second)),
                              cv::Point2f(0.0f, static_cast<float>(B.first)),
                              cv::Point2f(static_cast<float>(rightX), static_cast<float>(A.second)),
                              cv::Point2f(0.0f, static_cast<float>(A.first))};
    cv::Point2f corners_trans[4] = {cv::Point2f(136, 36), cv::Point2f(0, 36), cv::Point2f(136, 0),
                                    cv::Point2f(0, 0)};
    cv::Mat transform = cv::getPerspectiveTransform(corners, corners_trans);
    cv::Mat quad = cv::Mat::zeros(36, 136, rgb.type());
    cv::warpPerspective(rgb, quad, transform, quad.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar::all(0));
    return quad;
}

std::pair<int, int> FitLineRansac(std::vector<cv::Point> pts, float& k, int zeroadd)
{
    std::pair<int, int> fallback(zeroadd, zeroadd);
    if (pts.size() < 3)
        return fallback;

    cv::Vec4f line;
    cv::fitLine(pts, line, cv::DIST_HUBER, 0, 0.01, 0.01);
    const float vx = line[0], vy = line[1], x0 = line[2], y0 = line[3];
    if (vx == 0.0f)
        return fallback;
    const float lefty = ((-x0) * vy) / vx + y0;
    const float righty = ((static_cast<float>(FINEMAPPING_W - 1) - x0) * vy) / vx + y0;
    // A vertical (or nearly vertical) line has no height at the edges that
    // fits an int; it is treated as no line at all.
    const float limit = 1e6f;
    if (!(std::fabs(lefty) < limit) || !(std::fabs(righty) < limit))
        return fallback;
    k = vy / vx;
    return std::make_pair(static_cast<int>(lefty) + PADDING_UP_DOWN + zeroadd,
                          static_cast<int>(righty) + PADDING_UP_DOWN + zeroadd);
}

void drawRect(cv::Mat image, cv::Rect rect)
{
    cv::rectangle(image, cv::Point(rect.x, rect.y), cv::Point(rect.x + rect.width, rect.y + rect.height),
                  cv::Scalar(0, 255, 0), 1, cv::LINE_8, 0);
}

}  // namespace pr
