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
    // Says what is still held back.
    ~RepeatedMessages();
    RepeatedMessages(const RepeatedMessages&) = delete;
    RepeatedMessages& operator=(const RepeatedMessages&) = delete;

    // Writes line (without its newline) in one write, unless the same line
    // was written less than INTERVAL before now; then it is only counted,
    // and the count follows the line when it is next written.
    void say(const std::string& line, MonitorClock::time_point now = MonitorClock::now());

private:
    struct Seen {
        MonitorClock::time_point shown;
        long heldBack = 0;
    };
    void write(const std::string& line, long heldBack);

    std::ostream& errors;
    std::map<std::string, Seen> seen;
};

#endif
