// LPR_EVENTS: one JSON line per confirmed vehicle, written and flushed at the
// moment of confirmation, for a barrier controller or a log to act on.
#ifndef MONITOR_EVENTLOG_H
#define MONITOR_EVENTLOG_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

// {"time": "2026-12-14T09:30:05.250+08:00", "plate": "皖A195K9", "site": true,
//  "description": "张伟 行政部 13800000001", "frame": 120}
// description is "" for vehicles that are not on the whitelist.
std::string eventJson(std::chrono::system_clock::time_point time, const std::string& plate, bool site,
                      const std::string& description, long frame);

// ISO 8601 local time with milliseconds and the UTC offset.
std::string isoTime(std::chrono::system_clock::time_point time);

class EventLog {
public:
    // Appends to the file or FIFO at path. A FIFO without a reader is waited
    // for (said once on errors) until it has one or stop returns true; then
    // stopped() is true and nothing is written. Throws std::runtime_error
    // naming the path when it cannot be opened. A failed write is reported
    // once on errors; the run goes on.
    EventLog(const std::string& path, std::ostream& errors, const std::function<bool()>& stop);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void confirmed(const std::string& plate, bool site, const std::string& description, long frame);

private:
    std::string path;
    std::ostream& errors;
    std::FILE* file = nullptr;
    bool failed = false;
};

#endif
