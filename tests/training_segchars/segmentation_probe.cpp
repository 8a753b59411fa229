// segmentation_probe: the library's own segmentation of 140 x 36 plate
// images, printed so that the training code's Python copy can be checked
// against it.
//
//   segmentation_probe MODEL_STEM IMAGE...
//
// MODEL_STEM.prototxt and MODEL_STEM.caffemodel are the segmenter. One JSON
// line per image, in order:
//
//   {"image": "a.png", "scores": [[...], [...], [...]], "rects": [[x, y, w, h], ...],
//    "chars": [{"size": [w, h], "fnv1a": "0123456789abcdef"} or null, ...]}
//
// "scores" is the window scan's raw response map (letter/digit, no
// character, Chinese; one column per window), "rects" what the segmentation
// pipeline cuts, and "chars" one entry per rectangle: the extracted grey
// character's size and the 64-bit FNV-1a hash of its pixels row by row (null
// for an empty image). An unreadable or wrongly sized image gives
// {"image": ..., "error": ...} and the exit status 1.

#include "PipelineNumbers.h"
#include "PlateInfo.h"
#include "PlateSegmentation.h"
#include "jsonText.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

const cv::Size PLATE_SIZE(pr::PLATE_WIDTH, pr::PLATE_HEIGHT);
const int WINDOW_STRIDE = 1;

std::string fnv1aHex(const cv::Mat& image)
{
    std::uint64_t hash = 14695981039346656037ull;
    const size_t rowBytes = image.cols * image.elemSize();
    for (int y = 0; y < image.rows; y++) {
        const unsigned char* row = image.ptr<unsigned char>(y);
        for (size_t i = 0; i < rowBytes; i++) {
            hash ^= row[i];
            hash *= 1099511628211ull;
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, hash);
    return text;
}

std::string rectJson(const cv::Rect& r)
{
    return "[" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
           std::to_string(r.height) + "]";
}

std::string scoresJson(const cv::Mat& respones)
{
    std::string text = "[";
    for (int r = 0; r < respones.rows; r++) {
        text += (r ? ", [" : "[");
        for (int c = 0; c < respones.cols; c++) {
            char number[32];
            std::snprintf(number, sizeof number, "%.9g", respones.at<float>(r, c));  // exact for a float
            text += (c ? ", " : "") + std::string(number);
        }
        text += "]";
    }
    return text + "]";
}

std::string charJson(const cv::Mat& character)
{
    if (character.empty())
        return "null";
    if (character.type() != CV_8UC1)
        CV_Error(cv::Error::StsBadArg, "an extracted character is not an 8-bit grey image");
    return "{\"size\": [" + std::to_string(character.cols) + ", " + std::to_string(character.rows) +
           "], \"fnv1a\": \"" + fnv1aHex(character) + "\"}";
}

std::string segmentationLine(const std::string& image, pr::PlateSegmentation& segmenter, cv::Mat plate)
{
    cv::Mat respones;
    segmenter.segmentPlateBySlidingWindows(plate, segmenter.DEFAULT_WIDTH, WINDOW_STRIDE, respones);

    pr::PlateInfo record(plate, cv::Rect(cv::Point(0, 0), plate.size()));
    std::vector<cv::Rect> rects;
    segmenter.segmentPlatePipline(record, WINDOW_STRIDE, rects);
    segmenter.ExtractRegions(record, rects);

    std::string line =
        "{\"image\": " + json::jsonString(image) + ", \"scores\": " + scoresJson(respones) + ", \"rects\": [";
    for (size_t i = 0; i < rects.size(); i++)
        line += (i ? ", " : "") + rectJson(rects[i]);
    line += "], \"chars\": [";
    for (size_t i = 0; i < record.plateChars.size(); i++)
        line += (i ? ", " : "") + charJson(record.plateChars[i].second);
    return line + "]}";
}

std::string errorLine(const std::string& image, const std::string& reason)
{
    return "{\"image\": " + json::jsonString(image) + ", \"error\": " + json::jsonString(reason) + "}";
}

// The line for one image file; failed tells whether it is an error line.
std::string probeImage(const std::string& image, pr::PlateSegmentation& segmenter, bool& failed)
{
    failed = true;
    const cv::Mat plate = cv::imread(image, cv::IMREAD_COLOR);
    if (plate.empty())
        return errorLine(image, "cannot read the image");
    if (plate.size() != PLATE_SIZE)
        return errorLine(image, "not a " + std::to_string(PLATE_SIZE.width) + " x " +
                                    std::to_string(PLATE_SIZE.height) + " plate: " + std::to_string(plate.cols) +
                                    " x " + std::to_string(plate.rows));
    try {
        std::string line = segmentationLine(image, segmenter, plate);
        failed = false;
        return line;
    } catch (const cv::Exception& e) {
        return errorLine(image, e.err);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Failures are reported in the JSON lines and in our own messages.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc < 3) {
        std::cerr << "usage: segmentation_probe MODEL_STEM IMAGE...\n";
        return 2;
    }
    const std::string stem = argv[1];
    std::unique_ptr<pr::PlateSegmentation> segmenter;
    try {
        segmenter.reset(new pr::PlateSegmentation(stem + ".prototxt", stem + ".caffemodel"));
    } catch (const cv::Exception& e) {
        std::cerr << "segmentation_probe: " << e.err << "\n";
        return 2;
    }

    bool anyFailed = false;
    for (int i = 2; i < argc; i++) {
        bool failed = false;
        std::cout << probeImage(argv[i], *segmenter, failed) << std::endl;
        anyFailed = anyFailed || failed;
    }
    return anyFailed ? 1 : 0;
}
