/*
 * Throttles identical error lines by their text. say writes a line and stamps it, or, within
 * INTERVAL of the last showing, only counts it. The count rides along with the next showing of
 * that line, or is written by flush, which the destructor calls. Every line goes to errors through
 * write.
 */
#include "repeatedMessages.h"

RepeatedMessages::~RepeatedMessages()
{
    flush();
}

void RepeatedMessages::flush(MonitorClock::time_point now)
{
    for (auto& entry : seen) {
        if (entry.second.heldBack > 0) {
            const long ago = static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.lastHeldBack).count());
            // For example: "camera lost (3 more since it was last shown; the last 12 s ago)".
            write(entry.first, entry.second.heldBack, "; the last " + std::to_string(ago) + " s ago");
            entry.second.heldBack = 0;
        }
    }
}

void RepeatedMessages::say(const std::string& line, MonitorClock::time_point now)
{
    const auto found = seen.find(line);
    // Once INTERVAL has passed, the line is written again with the repeats held back since its
    // last showing, and its count starts over.
    if (found != seen.end() && now - found->second.shown < INTERVAL) {
        found->second.heldBack++;
        found->second.lastHeldBack = now;
        return;
    }
    write(line, found == seen.end() ? 0 : found->second.heldBack);
    seen[line] = Seen{now, 0, now};
}

void RepeatedMessages::write(const std::string& line, long heldBack, const std::string& after)
{
    const std::string text = heldBack > 0 ? line + " (" + std::to_string(heldBack) + " more since it was last shown" +
                                                after + ")\n"
                                          : line + "\n";
    errors << text << std::flush;
}
