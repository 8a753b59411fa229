// The newest annotated frame for the web page's viewers. The main loop
// offers every frame and never waits: a frame is copied only while someone
// watches and at most maxFps times a second, then encoded as JPEG on a
// thread of its own. Viewers share each encoded frame and skip to the newest
// when they are slower, so a slow viewer loses frames and costs nothing more.
#ifndef MONITOR_LIVEFRAMES_H
#define MONITOR_LIVEFRAMES_H

#include "monitorTypes.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One encoded frame; never changed once published.
struct JpegFrame {
    std::vector<unsigned char> bytes;
    std::uint64_t sequence = 0;  // from 1, in the order of encoding
};

class LiveFrames {
public:
    LiveFrames(int maxFps, int maxViewers);
    ~LiveFrames();
    LiveFrames(const LiveFrames&) = delete;
    LiveFrames& operator=(const LiveFrames&) = delete;

    // From the main loop, for each annotated frame.
    void offer(const cv::Mat& annotated);

    // A viewer's place: frames are copied while at least one is held.
    class Place {
    public:
        explicit Place(LiveFrames& frames) : frames(frames) {}
        ~Place() { frames.viewerCount--; }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        LiveFrames& frames;
    };
    // A place, or null when maxViewers hold one already.
    std::shared_ptr<Place> join();
    int viewers() const { return viewerCount; }

    // The first frame encoded after sequence after; null when none comes
    // within timeout or the frames are closed.
    std::shared_ptr<const JpegFrame> next(std::uint64_t after, std::chrono::milliseconds timeout);

    // The sequence of the newest frame, 0 before the first: a viewer that
    // starts from it sees no frame older than itself.
    std::uint64_t newestSequence();

    // Wakes every waiting viewer; next() returns null from now on.
    void close();
    bool isClosed();

    static constexpr int JPEG_QUALITY = 80;

private:
    void encodeFrames();

    const MonitorClock::duration interval;
    const int maxViewers;
    std::atomic<int> viewerCount{0};
    MonitorClock::time_point lastCopy;  // main loop only

    std::mutex mutex;
    std::condition_variable copied;     // a frame waits for the encoder, or closed
    std::condition_variable published;  // a new JPEG, or closed
    cv::Mat waiting;                    // copied, not yet encoded
    std::shared_ptr<const JpegFrame> newest;
    bool closed = false;
    std::thread encoder;
};

#endif
