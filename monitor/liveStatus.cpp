/*
 * Tracks camera health for status readers. frameSeen records each frame's time as an atomic offset
 * from construction and in a ring of recent timestamps. publish stores the latest summary and lag,
 * and the getters return copies under the same mutex.
 */
#include "liveStatus.h"

#include <algorithm>
#include <chrono>

LiveStatus::LiveStatus() : start(MonitorClock::now()) {}

void LiveStatus::frameSeen()
{
    const MonitorClock::time_point now = MonitorClock::now();
    // At least 1, so that a frame in the very first tick still counts.
    lastFrame = std::max<MonitorClock::rep>(1, (now - start).count());
    std::lock_guard<std::mutex> lock(mutex);
    // frameCount % RECENT_FRAMES is the oldest slot once the ring is full, and it is overwritten
    // next.
    recent[frameCount % RECENT_FRAMES] = now;
    frameCount++;
}

void LiveStatus::publish(const MonitorSummary& summary, double recentLagMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    published = summary;
    lagMs = recentLagMs;
}

MonitorSummary LiveStatus::summary() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return published;
}

double LiveStatus::recentLagMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lagMs;
}

double LiveStatus::recentFps() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // count frames span count - 1 intervals; 11 frames whose ends lie 2 s apart give 5 fps.
    const size_t count = std::min(frameCount, RECENT_FRAMES);
    if (count < 2)
        return 0;
    const MonitorClock::time_point newest = recent[(frameCount - 1) % RECENT_FRAMES];
    const MonitorClock::time_point oldest = recent[(frameCount - count) % RECENT_FRAMES];
    const double seconds = std::chrono::duration<double>(newest - oldest).count();
    return seconds > 0 ? static_cast<double>(count - 1) / seconds : 0;
}

double LiveStatus::secondsSinceFrame() const
{
    const MonitorClock::duration sinceStart = MonitorClock::now() - start;
    const MonitorClock::duration last(lastFrame.load());
    // Before any frame lastFrame is 0, so this is the time since start.
    return std::chrono::duration<double>(sinceStart - last).count();
}

std::string LiveStatus::camera() const
{
    if (lastFrame.load() == 0)
        return "starting";
    // A frame seen at least once, but none for longer than RECONNECTING_AFTER_S, reads as
    // reconnecting.
    return secondsSinceFrame() > RECONNECTING_AFTER_S ? "reconnecting" : "connected";
}
