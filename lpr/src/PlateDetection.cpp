/*
 * Finds rough plate regions with a cascade classifier. Each hit is widened, and when there are two
 * or more, widened boxes that overlap or touch merge into one region. Each region's pixels are
 * copied into a new plate record. A failed LoadModel throws and leaves the cascade in use
 * unchanged.
 */
#include "PlateDetection.h"

#include "PipelineNumbers.h"
#include "cascadeCheck.h"
#include "modelLoading.h"
#include "util.h"

#include <opencv2/imgproc.hpp>


namespace pr {

PlateDetection::PlateDetection(std::string filename_cascade)
{
    LoadModel(filename_cascade);
}

void PlateDetection::LoadModel(std::string filename_cascade)
{
    // An unloaded classifier would only fail at the first frame; say so here.
    // The parser's own errors ("parseTag", "buf") do not say which file.
    // The file is checked before it replaces the cascade in use.
    const std::string what = "the plate cascade \"" + filename_cascade + "\"";
    const std::string notFile = notAFile(filename_cascade);
    if (!notFile.empty())
        CV_Error(cv::Error::StsError, what + " " + notFile);
    cv::CascadeClassifier loading;
    bool loaded = false;
    std::string fault;
    // Errors thrown while parsing or loading become the fault text, so they are reported with the
    // file's name.
    try {
        // Checked before OpenCV loads it: its loader already writes past a
        // table for some damaged files.
        const cv::FileStorage storage(filename_cascade, cv::FileStorage::READ);
        if (storage.isOpened())
            fault = cascadeStructureFault(storage.getFirstTopLevelNode());
        if (storage.isOpened() && fault.empty())
            loaded = loading.load(filename_cascade);
    } catch (const cv::Exception& e) {
        fault = e.err;
    }
    if (!fault.empty())
        CV_Error(cv::Error::StsError, what + " is not a valid cascade file (" + fault + ")");
    if (!loaded)
        CV_Error(cv::Error::StsError, "cannot load " + what);
    // This point is reached only after a clean parse and a successful load.
    cascade = loading;
}

// Moves the box left by 15% of its width and up by 25% of its height, then grows it 30% wider and
// 50% taller, stopping one row and column short of the frame. Example: (100, 50, 100, 30) in a 640
// x 480 frame becomes (85, 43, 130, 45).
cv::Rect widenDetection(cv::Rect box, int rows, int cols)
{
    const int zeroadd_w = static_cast<int>(box.width * 0.3);
    const int zeroadd_h = static_cast<int>(box.height * 0.5);
    const int zeroadd_x = static_cast<int>(box.width * 0.15);
    const int zeroadd_y = static_cast<int>(box.height * 0.25);
    box.x = std::max(0, box.x - zeroadd_x);
    box.y = std::max(0, box.y - zeroadd_y);
    if (box.y + box.height + zeroadd_h < rows - 1)
        box.height += zeroadd_h;
    else
        box.height = rows - box.y - 1;
    if (box.x + box.width + zeroadd_w < cols - 1)
        box.width += zeroadd_w;
    else
        box.width = cols - box.x - 1;
    return box;
}

// Paints each box, clipped to the frame, into a mask and returns the bounding box of each outer
// contour, so boxes that overlap or touch become one: (0,0,10,10) and (10,0,10,10) give
// (0,0,20,10). A box inside a bigger one vanishes into it.
std::vector<cv::Rect> mergeTouchingBoxes(const std::vector<cv::Rect>& boxes, cv::Size frameSize)
{
    cv::Mat mask = cv::Mat::zeros(frameSize, CV_8UC1);
    for (const cv::Rect& rect : boxes)
        mask(rect & cv::Rect(cv::Point(0, 0), frameSize)).setTo(255);
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(mask, contours, hierarchy, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    std::vector<cv::Rect> merged;
    merged.reserve(contours.size());
    for (const auto& contour : contours)
        merged.push_back(cv::boundingRect(contour));
    return merged;
}

void PlateDetection::plateDetectionRough(cv::Mat InputImage, std::vector<pr::PlateInfo>& plateInfos, int min_w,
                                         int max_w)
{
    cv::Mat processImage;
    // The input must have three or four channels; the conversion rejects any other count.
    cv::cvtColor(InputImage, processImage, cv::COLOR_BGR2GRAY);

    std::vector<cv::Rect> platesRegions;
    cv::Size minSize(min_w, min_w / DETECTION_WINDOW_ASPECT);
    cv::Size maxSize(max_w, max_w / DETECTION_WINDOW_ASPECT);
    cascade.detectMultiScale(processImage, platesRegions, 1.1, 3, cv::CASCADE_SCALE_IMAGE, minSize, maxSize);

    std::vector<cv::Rect> extendplatesRegions;
    extendplatesRegions.reserve(platesRegions.size());
    for (const cv::Rect& plate : platesRegions)
        extendplatesRegions.push_back(widenDetection(plate, InputImage.rows, InputImage.cols));

    // A single box has nothing to merge with and is kept as it is. Records are appended;
    // plateInfos is not cleared.
    if (extendplatesRegions.size() >= 2) {
        for (const cv::Rect& boundRect : mergeTouchingBoxes(extendplatesRegions, InputImage.size()))
            plateInfos.emplace_back(util::cropFromImage(InputImage, boundRect), boundRect);
    } else {
        for (const cv::Rect& rect : extendplatesRegions)
            plateInfos.emplace_back(util::cropFromImage(InputImage, rect), rect);
    }
}

}  // namespace pr
