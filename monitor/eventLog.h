// LPR_EVENTS: one JSON line per confirmed vehicle, written at the moment of
// confirmation, for a barrier controller or a log to act on.
#ifndef MONITOR_EVENTLOG_H
#define MONITOR_EVENTLOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

// {"time": "2026-12-14T09:30:05.250+08:00", "plate": "皖A195K9", "site": true,
//  "description": "张伟 行政部 13800000001", "frame": 120}
// description is "" for vehicles that are not on the whitelist.
std::string eventJson(std::chrono::system_clock::time_point time, const std::string& plate, bool site,
                      const std::string& description, long frame);

// ISO 8601 local time with milliseconds and the UTC offset.
std::string isoTime(std::chrono::system_clock::time_point time);

// The events are written by a thread of their own, so a reader that stops
// reading (a full FIFO) never holds up recognition. Events that cannot be
// delivered are counted: those refused while QUEUE_LIMIT events wait, those
// whose write fails, and those still waiting when close gives up.
class EventLog {
public:
    // Events waiting for a slow reader; more are refused.
    static constexpr size_t QUEUE_LIMIT = 256;
    // How long close waits for a reader to take the events still waiting.
    static constexpr std::chrono::milliseconds CLOSE_WAIT{2000};

    // Appends to the file or FIFO at path. A FIFO without a reader is waited
    // for (said once on errors) until it has one or stop returns true; then
    // nothing is written. Throws std::runtime_error naming the path when it
    // cannot be opened. A failed write is reported once on errors (at the
    // next event or at close); the run goes on.
    EventLog(const std::string& path, std::ostream& errors, const std::function<bool()>& stop);
    // Closes as close() does.
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Queues the event and returns at once. `time` is the passage's, so that
    // the event and the journal's row show the same instant.
    void confirmed(const std::string& plate, bool site, const std::string& description, long frame,
                   std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

    // Delivers the events still waiting (for at most CLOSE_WAIT), ends the
    // writer and returns the number of events that were not delivered,
    // saying so on errors when there are any. Later calls return the same.
    long close();

    // The events not delivered so far (dropped while the reader did not keep
    // up, or lost to a failed write).
    long undeliveredSoFar();

private:
    void writeLoop();
    bool writeWhole(const std::string& line);
    void reportFailure();

    std::string path;
    std::ostream& errors;
    int fd = -1;
    // A regular file: a line cut short by a failed write is taken back.
    bool regularFile = false;
    // A cut line could not be taken back: the next one starts on a line of its own.
    bool lineCut = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> waiting;
    bool closing = false;
    std::chrono::steady_clock::time_point giveUpAt;
    long undelivered = 0;
    int writeError = 0;  // errno of the first failed write
    bool saidFailure = false;
    bool saidFull = false;
    bool closed = false;
    std::thread writer;
};

#endif
