// Network loading shared by the stages: a missing, unreadable or unfit file
// stops construction with an error that names it.
#ifndef PR_MODELLOADING_H
#define PR_MODELLOADING_H

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace pr {

// What keeps path from being read as a model file, or empty: a directory
// opens like a file and only fails when read; the open of a FIFO waits for
// a writer, and a device such as /dev/zero never ends, where no stop
// signal reaches. A missing file is left to the reader to say.
inline std::string notAFile(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::directory)
        return "is a directory";
    if (std::filesystem::exists(status) && status.type() != std::filesystem::file_type::regular)
        return "is not a regular file";
    return "";
}

inline void requireReadableFile(const std::string& path, const char* what)
{
    const std::string fault = notAFile(path);
    if (!fault.empty())
        CV_Error(cv::Error::StsError, std::string("the ") + what + " \"" + path + "\" " + fault);
    std::ifstream probe(path, std::ios::binary);
    if (!probe.good())
        CV_Error(cv::Error::StsError, std::string("cannot read the ") + what + " \"" + path + "\"");
}

inline std::string networkName(const std::string& prototxt, const std::string& caffemodel)
{
    return "the network \"" + prototxt + "\" with \"" + caffemodel + "\"";
}

inline cv::dnn::Net readCaffeNetwork(const std::string& prototxt, const std::string& caffemodel)
{
    requireReadableFile(prototxt, "network description");
    requireReadableFile(caffemodel, "network weights");
    try {
        cv::dnn::Net net = cv::dnn::readNetFromCaffe(prototxt, caffemodel);
        if (net.empty())
            CV_Error(cv::Error::StsError, "empty network");
        return net;
    } catch (const cv::Exception& e) {
        CV_Error(cv::Error::StsError, "cannot load " + networkName(prototxt, caffemodel) + ": " + e.err);
    }
}

inline std::string shapeText(const cv::Mat& blob)
{
    std::string text;
    for (int d = 0; d < blob.dims; d++)
        text += (d ? " x " : "") + std::to_string(blob.size[d]);
    return text.empty() ? "nothing" : text;
}

// Weights that parse can still belong to another network or lack layers:
// one forward pass on a blob of inputShape shows it before the first frame.
// fits checks the answer against the stage's contract, which `contract`
// states for the message.
inline void checkNetworkAnswer(cv::dnn::Net& net, const std::vector<int>& inputShape, const std::string& prototxt,
                               const std::string& caffemodel, const std::string& contract,
                               const std::function<bool(const cv::Mat&)>& fits)
{
    cv::Mat answer;
    try {
        net.setInput(cv::Mat(inputShape, CV_32F, cv::Scalar(0.5)), "data");
        answer = net.forward();
    } catch (const cv::Exception& e) {
        CV_Error(cv::Error::StsError, networkName(prototxt, caffemodel) + " fails on a " +
                                          shapeText(cv::Mat(inputShape, CV_32F)) +
                                          " input (weights missing or of another network?): " + e.err);
    }
    if (answer.type() != CV_32F || !fits(answer))
        CV_Error(cv::Error::StsError, networkName(prototxt, caffemodel) + " answers " + shapeText(answer) +
                                          (answer.type() == CV_32F ? "" : " (not 32-bit floats)") +
                                          "; this stage needs " + contract);
}

}  // namespace pr

#endif
