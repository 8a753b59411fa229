// Network loading shared by the stages: a missing or unreadable file stops
// construction with an error that names it.
#ifndef PR_MODELLOADING_H
#define PR_MODELLOADING_H

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <fstream>
#include <string>

namespace pr {

inline void requireReadableFile(const std::string& path, const char* what)
{
    std::ifstream probe(path, std::ios::binary);
    if (!probe.good())
        CV_Error(cv::Error::StsError, std::string("cannot read the ") + what + " \"" + path + "\"");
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
        CV_Error(cv::Error::StsError,
                 "cannot load the network \"" + prototxt + "\" with \"" + caffemodel + "\": " + e.err);
    }
}

}  // namespace pr

#endif
