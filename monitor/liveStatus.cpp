#include "liveStatus.h"

#include <algorithm>
#include <chrono>

LiveStatus::LiveStatus() : start(MonitorClock::now()) {}

void LiveStatus::frameSeen()
{
    // At least 1, so that a frame in the very first tick still counts.
    lastFrame = std::max<MonitorClock::rep>(1, (MonitorClock::now() - start).count());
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

double LiveStatus::secondsSinceFrame() const
{
    const MonitorClock::duration sinceStart = MonitorClock::now() - start;
    const MonitorClock::duration last(lastFrame.load());
    return std::chrono::duration<double>(sinceStart - last).count();
}

std::string LiveStatus::camera() const
{
    if (lastFrame.load() == 0)
        return "starting";
    return secondsSinceFrame() > RECONNECTING_AFTER_S ? "reconnecting" : "connected";
}
