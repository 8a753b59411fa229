// The run's figures as the web page shows them while the monitor runs: the
// main loop publishes a summary now and then and marks every frame; the
// server's threads read them.
#ifndef MONITOR_LIVESTATUS_H
#define MONITOR_LIVESTATUS_H

#include "monitorTypes.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

class LiveStatus {
public:
    // A source silent for this long is being reconnected (a live source's
    // reads give up after 3 s).
    static constexpr double RECONNECTING_AFTER_S = 3.0;
    // A source silent for longer than this is lost: /healthz fails.
    static constexpr double LOST_AFTER_S = 10.0;

    LiveStatus();

    // From the main loop: a frame was recognised.
    void frameSeen();
    // From the main loop: the figures so far, and the recent lag.
    void publish(const MonitorSummary& summary, double recentLagMs);

    MonitorSummary summary() const;
    double recentLagMs() const;
    // Frames per second over the last RECENT_FRAMES frames; 0 before two.
    double recentFps() const;
    // Seconds since the last frame, or since start-up before the first.
    double secondsSinceFrame() const;
    bool sourceLost() const { return secondsSinceFrame() > LOST_AFTER_S; }
    // "starting" before the first frame, then "connected" or "reconnecting".
    std::string camera() const;

    static constexpr size_t RECENT_FRAMES = 25;

private:
    const MonitorClock::time_point start;
    std::atomic<MonitorClock::rep> lastFrame{0};  // since start; 0: none yet
    mutable std::mutex mutex;
    MonitorSummary published;
    double lagMs = 0;
    std::array<MonitorClock::time_point, RECENT_FRAMES> recent;  // a ring of frame times
    size_t frameCount = 0;
};

#endif
