// Passages: a vehicle that stays at the gate, or is confirmed again a few
// seconds later, is one passage; the same plate after the repeat window is a
// new one. Events, the journal and the MQTT messages are written per passage.
#ifndef MONITOR_PASSAGES_H
#define MONITOR_PASSAGES_H

#include "monitorTypes.h"

#include <chrono>
#include <map>
#include <string>

class PassageFilter {
public:
    static constexpr std::chrono::seconds DEFAULT_REPEAT{300};

    explicit PassageFilter(std::chrono::seconds repeat = DEFAULT_REPEAT) : repeat(repeat) {}

    // A confirmation of plate at the given time: true when it starts a new
    // passage (none of this plate yet, or the last one more than the repeat
    // window ago), which then counts as the plate's last passage.
    bool isNewPassage(const std::string& plate, MonitorClock::time_point at);

private:
    std::chrono::seconds repeat;
    std::map<std::string, MonitorClock::time_point> lastPassage;
};

#endif
