// What LPR_VIDEO names: a recording file, a camera or a network stream.
#ifndef MONITOR_VIDEOSOURCE_H
#define MONITOR_VIDEOSOURCE_H

#include "maskedUrl.h"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <string>

// What the monitor watches when LPR_VIDEO is not set: the bundled recording
// in the folder it runs in.
inline constexpr const char* DEFAULT_VIDEO_SOURCE = "gate.avi";

enum class SourceKind {
    File,    // a recording: every frame, in order, at the pace of recognition
    Camera,  // "/dev/videoN" or a bare index N (up to four digits) that names no file
    Stream,  // a URL such as rtsp://, http://, tcp:// or udp://
};

struct VideoSource {
    SourceKind kind = SourceKind::File;
    std::string location;  // as given, for opening only
    int cameraIndex = -1;  // for a bare index

    // Cameras and streams run in real time: the newest frame counts, and a
    // lost connection is opened again.
    bool isLive() const { return kind != SourceKind::File; }

    // The location as messages show it, without credentials.
    std::string name() const { return maskCredentials(location); }

    // The file a recording's location names: without the "file://" or
    // "file:" that the image library also takes.
    std::string filePath() const;
};

VideoSource parseVideoSource(const std::string& text);

// Opens source into capture (FFmpeg for streams, with bounded waits for the
// connection and for each frame). False when it cannot be opened.
bool openVideoSource(cv::VideoCapture& capture, const VideoSource& source);

// The waits between attempts to reopen a live source: from FIRST, doubling
// after each failed attempt or lost connection, never above CAP; back to
// FIRST only after frames flowed for STEADY (a server that accepts and drops
// every connection at once is not hammered).
class ReconnectDelay {
public:
    static constexpr std::chrono::milliseconds FIRST{250};
    static constexpr std::chrono::milliseconds CAP{4000};
    static constexpr std::chrono::milliseconds STEADY{10000};

    std::chrono::milliseconds next();
    // A connection ended after frames flowed for framesFlowed.
    void connectionEnded(std::chrono::milliseconds framesFlowed)
    {
        if (framesFlowed >= STEADY)
            reset();
    }
    void reset() { current = FIRST; }

private:
    std::chrono::milliseconds current = FIRST;
};

#endif
