// Messages that a failing source would repeat for hours: an identical line
// is said at most once a minute, with the count of the repeats between.
#ifndef MONITOR_REPEATEDMESSAGES_H
#define MONITOR_REPEATEDMESSAGES_H

#include "monitorTypes.h"

#include <chrono>
#include <map>
#include <ostream>
#include <string>

class RepeatedMessages {
public:
    static constexpr std::chrono::seconds INTERVAL{60};

    explicit RepeatedMessages(std::ostream& errors) : errors(errors) {}
    // Says what is still held back (see flush).
    ~RepeatedMessages();
    RepeatedMessages(const RepeatedMessages&) = delete;
    RepeatedMessages& operator=(const RepeatedMessages&) = delete;

    // Writes line (without its newline) in one write, unless the same line
    // was written less than INTERVAL before now; then it is only counted,
    // and the count follows the line when it is next written.
    void say(const std::string& line, MonitorClock::time_point now = MonitorClock::now());

    // Says each line still held back, with its count and how long ago it
    // last came: at the end of a run it tells of the past, not of the state
    // then (a camera may have come back long since).
    void flush(MonitorClock::time_point now = MonitorClock::now());

private:
    struct Seen {
        MonitorClock::time_point shown;
        long heldBack = 0;
        MonitorClock::time_point lastHeldBack;
    };
    void write(const std::string& line, long heldBack, const std::string& after = "");

    std::ostream& errors;
    std::map<std::string, Seen> seen;
};

#endif
