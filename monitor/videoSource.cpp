/*
 * Turns the LPR_VIDEO text into a VideoSource, opens it with the capture backend its kind calls
 * for, and spaces out reopen attempts. parseVideoSource sets kind, location and cameraIndex once;
 * openVideoSource reads them, and a live source's caller asks ReconnectDelay::next for each wait
 * before opening again.
 */
#include "videoSource.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sys/stat.h>
#include <vector>

namespace {

// A stream that says nothing for this long counts as lost.
const int OPEN_TIMEOUT_MS = 5000;
const int READ_TIMEOUT_MS = 3000;

bool allDigits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Out-of-class definitions for the static constexpr members, which std::min binds by reference and
// so odr-uses.
constexpr std::chrono::milliseconds ReconnectDelay::FIRST;
constexpr std::chrono::milliseconds ReconnectDelay::CAP;
constexpr std::chrono::milliseconds ReconnectDelay::STEADY;

std::string VideoSource::filePath() const
{
    for (const char* prefix : {"file://", "file:"}) {
        const size_t length = std::char_traits<char>::length(prefix);
        if (location.compare(0, length, prefix) == 0)
            return location.substr(length);
    }
    return location;
}

VideoSource parseVideoSource(const std::string& text)
{
    static const std::regex url("^[A-Za-z][A-Za-z0-9+.-]*://.+");
    static const std::regex device("^/dev/video[0-9]+$");
    VideoSource source;
    source.location = text;
    // A recording called "0" or "2024" is a file: the bare index is for
    // cameras only when no such file exists.
    struct stat status;
    // Character devices are excluded, so a name that stat finds as a device does not count as a
    // file here.
    const bool isFile = stat(text.c_str(), &status) == 0 && !S_ISCHR(status.st_mode);
    // "2" with no file of that name becomes camera index 2; "12345" is too long and, matching no
    // other pattern, stays a File.
    if (allDigits(text) && text.size() <= 4 && !isFile) {
        source.kind = SourceKind::Camera;
        source.cameraIndex = std::stoi(text);
    } else if (std::regex_match(text, device)) {
        source.kind = SourceKind::Camera;
    } else if (std::regex_match(text, url) && text.compare(0, 7, "file://") != 0) {
        source.kind = SourceKind::Stream;
    }
    return source;
}

bool openVideoSource(cv::VideoCapture& capture, const VideoSource& source)
{
    try {
        switch (source.kind) {
        case SourceKind::File:
            capture.open(source.location);
            break;
        case SourceKind::Camera:
            if (source.cameraIndex >= 0)
                capture.open(source.cameraIndex, cv::CAP_ANY);
            else
                capture.open(source.location, cv::CAP_V4L2);
            break;
        case SourceKind::Stream:
            capture.open(source.location, cv::CAP_FFMPEG,
                         std::vector<int>{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, OPEN_TIMEOUT_MS,
                                          cv::CAP_PROP_READ_TIMEOUT_MSEC, READ_TIMEOUT_MS});
            break;
        }
    } catch (const cv::Exception&) {
        // Reported like a source that does not open.
    }
    return capture.isOpened();
}

// Returns the current wait, then doubles it: 250, 500, 1000, 2000, 4000, 4000 ms.
std::chrono::milliseconds ReconnectDelay::next()
{
    const std::chrono::milliseconds delay = current;
    current = std::min(current * 2, CAP);
    return delay;
}
