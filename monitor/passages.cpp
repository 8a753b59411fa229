#include "passages.h"

namespace {

// Plates whose window has passed are forgotten when the map grows past
// this, so that weeks of traffic do not grow it without end.
const size_t FORGET_ABOVE = 1024;

}  // namespace

bool PassageFilter::isNewPassage(const std::string& plate, MonitorClock::time_point at)
{
    const auto last = lastPassage.find(plate);
    if (last != lastPassage.end() && at - last->second <= repeat)
        return false;
    if (lastPassage.size() >= FORGET_ABOVE) {
        for (auto it = lastPassage.begin(); it != lastPassage.end();)
            it = at - it->second > repeat ? lastPassage.erase(it) : std::next(it);
    }
    lastPassage[plate] = at;
    return true;
}
