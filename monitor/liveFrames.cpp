/*
 * Passes annotated frames from the main loop to web viewers through a one-slot handoff. offer
 * copies a frame into waiting, the encoder thread started in the constructor turns it into a
 * numbered JPEG held in newest, and next lets a viewer wait for a sequence above the one it last
 * saw. One mutex guards waiting, newest and closed; copied wakes the encoder and published wakes
 * viewers. close must come before the encoder is joined, which is the order the destructor uses.
 */
#include "liveFrames.h"

#include <opencv2/imgcodecs.hpp>

#include <chrono>

// interval is 1/maxFps seconds in clock units, e.g. 5 gives 200 ms. encoder is declared last, so
// it starts after every member it uses is built.
LiveFrames::LiveFrames(int maxFps, int maxViewers)
    : interval(std::chrono::duration_cast<MonitorClock::duration>(std::chrono::duration<double>(1.0 / maxFps))),
      maxViewers(maxViewers), encoder(&LiveFrames::encodeFrames, this)
{
}

LiveFrames::~LiveFrames()
{
    close();
    encoder.join();
}

void LiveFrames::offer(const cv::Mat& annotated)
{
    // viewerCount is read without the lock; a viewer joining right now is served from the next
    // offered frame.
    if (viewerCount == 0 || annotated.empty())
        return;
    const MonitorClock::time_point now = MonitorClock::now();
    if (now - lastCopy < interval)
        return;
    lastCopy = now;
    cv::Mat copy = annotated.clone();  // outside the lock: the encoder never waits for it
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = std::move(copy);  // an older frame not yet encoded is dropped
    }
    copied.notify_one();
}

std::shared_ptr<LiveFrames::Place> LiveFrames::join()
{
    int count = viewerCount;
    do {
        if (count >= maxViewers)
            return nullptr;
    } while (!viewerCount.compare_exchange_weak(count, count + 1));
    return std::make_shared<Place>(*this);
}

std::shared_ptr<const JpegFrame> LiveFrames::next(std::uint64_t after, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before any wait, so a frame already newer than after returns at
    // once.
    published.wait_for(lock, timeout, [this, after] { return closed || (newest && newest->sequence > after); });
    if (closed || !newest || newest->sequence <= after)
        return nullptr;
    return newest;
}

std::uint64_t LiveFrames::newestSequence()
{
    std::lock_guard<std::mutex> lock(mutex);
    return newest ? newest->sequence : 0;
}

void LiveFrames::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    copied.notify_all();
    published.notify_all();
}

bool LiveFrames::isClosed()
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

void LiveFrames::encodeFrames()
{
    std::uint64_t sequence = 0;
    for (;;) {
        cv::Mat frame;
        {
            std::unique_lock<std::mutex> lock(mutex);
            copied.wait(lock, [this] { return closed || !waiting.empty(); });
            if (closed)
                return;
            frame = std::move(waiting);
            // Resetting makes waiting empty whatever the move left, so the predicate waits for the
            // next offer.
            waiting = cv::Mat();
        }
        auto jpeg = std::make_shared<JpegFrame>();
        try {
            if (!cv::imencode(".jpg", frame, jpeg->bytes, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY}))
                continue;
        } catch (const cv::Exception&) {
            continue;  // the viewers keep the frame before; recognition is not concerned
        }
        // Only a successful encoding takes a number, so published sequences have no gaps.
        jpeg->sequence = ++sequence;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Viewers holding the previous pointer keep that JPEG alive until they release it.
            newest = std::move(jpeg);
        }
        published.notify_all();
    }
}
