// lpr_recognize: reads plates from image files and prints one JSON object
// per image, the form the team evaluates with.
//
//   lpr_recognize [--models DIR] [--method free|based] [--plate] IMAGE...

#include "Pipeline.h"
#include "PlateFormat.h"
#include "jsonText.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string models = "model";
    int method = pr::SEGMENTATION_FREE_METHOD;
    bool plateCrops = false;
    std::vector<std::string> images;
};

// Images of more pixels are refused: far more than a camera frame, and a
// guard against decoder bombs.
const long MAX_IMAGE_PIXELS = 25000000;

// The image decoder reads its pixel limit from this variable once, when it is
// loaded. Only with the limit in place does it refuse a header that claims
// too many pixels before decoding: a 2 KB JPEG that claims 30000 x 30000
// pixels otherwise takes a minute and 2.7 GB to decode, only to be refused.
const char* const DECODER_PIXEL_LIMIT = "OPENCV_IO_MAX_IMAGE_PIXELS";

// Starts the program again with the decoder's limit set to the tool's,
// unless the caller has set one. Returns only when that is not possible.
void restartWithDecoderLimit(char** argv)
{
    if (std::getenv(DECODER_PIXEL_LIMIT))
        return;
    const std::string limit = std::to_string(MAX_IMAGE_PIXELS);
    if (setenv(DECODER_PIXEL_LIMIT, limit.c_str(), 1) == 0)
        execv("/proc/self/exe", argv);
}

const char* const USAGE = "usage: lpr_recognize [--models DIR] [--method free|based] [--plate] IMAGE...\n";

// Returns false (after a message) when the command line is unusable.
bool parseArguments(int argc, char** argv, Options& options)
{
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            options.images.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--plate") {
            options.plateCrops = true;
        } else if (arg == "--models" || arg == "--method") {
            if (i + 1 >= argc) {
                std::cerr << "lpr_recognize: " << arg << " needs a value\n" << USAGE;
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "--models") {
                options.models = value;
            } else if (value == "free") {
                options.method = pr::SEGMENTATION_FREE_METHOD;
            } else if (value == "based") {
                options.method = pr::SEGMENTATION_BASED_METHOD;
            } else {
                std::cerr << "lpr_recognize: unknown method \"" << value << "\" (free or based)\n";
                return false;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else {
            std::cerr << "lpr_recognize: unknown option " << arg << "\n" << USAGE;
            return false;
        }
    }
    if (options.images.empty()) {
        std::cerr << USAGE;
        return false;
    }
    return true;
}


// JSON has no NaN or infinity: a network that answers them gives null.
std::string jsonNumber(double value)
{
    if (!std::isfinite(value))
        return "null";
    std::ostringstream out;
    out.precision(6);
    out << value;
    return out.str();
}

std::string resultLine(const std::string& image, const cv::Mat& frame, double ms,
                       const std::vector<pr::PlateInfo>& plates)
{
    std::string line = "{\"image\": " + json::jsonString(image) + ", \"width\": " + std::to_string(frame.cols) +
                       ", \"height\": " + std::to_string(frame.rows) + ", \"ms\": " + jsonNumber(ms) +
                       ", \"plates\": [";
    for (size_t i = 0; i < plates.size(); i++) {
        const cv::Rect rect = plates[i].getPlateRect();
        line += (i ? ", " : "");
        line += "{\"text\": " + json::jsonString(plates[i].getPlateName()) +
                ", \"confidence\": " + jsonNumber(plates[i].confidence) + ", \"rect\": [" +
                std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " + std::to_string(rect.width) + ", " +
                std::to_string(rect.height) + "], \"accepted\": " +
                (pr::isAcceptedReading(plates[i].confidence, plates[i].getPlateName()) ? "true" : "false") + "}";
    }
    return line + "]}";
}

std::string errorLine(const std::string& image, const std::string& reason)
{
    return "{\"image\": " + json::jsonString(image) + ", \"error\": " + json::jsonString(reason) + "}";
}

// The result line of one image; throws when it cannot be read.
std::string readImage(pr::PipelinePR& pipeline, const Options& options, const std::string& image)
{
    cv::Mat frame;
    try {
        frame = cv::imread(image, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        if (e.func == "validateInputImageSize") {
            // The caller may have set a limit of their own.
            const char* limit = std::getenv(DECODER_PIXEL_LIMIT);
            CV_Error(cv::Error::StsOutOfRange, "cannot read the image: its header claims more than " +
                                                   std::string(limit ? limit : std::to_string(MAX_IMAGE_PIXELS)) +
                                                   " pixels");
        }
        CV_Error(cv::Error::StsError, "cannot read the image: " + e.err);
    }
    if (frame.empty())
        CV_Error(cv::Error::StsError, "cannot read the image");
    // The decoder's own limit may have been raised by the caller.
    if (static_cast<double>(frame.total()) > static_cast<double>(MAX_IMAGE_PIXELS))
        CV_Error(cv::Error::StsOutOfRange, "the image is " + std::to_string(frame.cols) + " x " +
                                               std::to_string(frame.rows) + " pixels, more than the " +
                                               std::to_string(MAX_IMAGE_PIXELS) + " read");
    const auto start = std::chrono::steady_clock::now();
    std::vector<pr::PlateInfo> plates;
    if (options.plateCrops)
        plates.push_back(pipeline.RecognizePlateImage(frame, options.method));
    else
        plates = pipeline.RunPiplineAsImage(frame, options.method);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return resultLine(image, frame, ms, plates);
}

}  // namespace

int main(int argc, char** argv)
{
    restartWithDecoderLimit(argv);
    // Failures are reported in the JSON lines and in our own messages.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    Options options;
    if (!parseArguments(argc, argv, options))
        return 2;

    std::unique_ptr<pr::PipelinePR> pipeline;
    try {
        pipeline.reset(new pr::PipelinePR(options.models));
    } catch (const cv::Exception& e) {
        std::cerr << "lpr_recognize: " << e.err << "\n";
        return 2;
    }

    bool anyFailed = false;
    for (const std::string& image : options.images) {
        std::string line;
        try {
            line = readImage(*pipeline, options, image);
        } catch (const cv::Exception& e) {
            // Each image gets its own line, whatever failed.
            line = errorLine(image, e.err);
            anyFailed = true;
        } catch (const std::exception& e) {
            line = errorLine(image, e.what());
            anyFailed = true;
        }
        std::cout << line << std::endl;
        if (!std::cout) {
            std::cerr << "lpr_recognize: cannot write to standard output\n";
            return 2;
        }
    }
    return anyFailed ? 1 : 0;
}
