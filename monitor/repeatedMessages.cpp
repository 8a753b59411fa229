#include "repeatedMessages.h"

RepeatedMessages::~RepeatedMessages()
{
    for (const auto& entry : seen) {
        if (entry.second.heldBack > 0)
            write(entry.first, entry.second.heldBack);
    }
}

void RepeatedMessages::say(const std::string& line, MonitorClock::time_point now)
{
    const auto found = seen.find(line);
    if (found != seen.end() && now - found->second.shown < INTERVAL) {
        found->second.heldBack++;
        return;
    }
    write(line, found == seen.end() ? 0 : found->second.heldBack);
    seen[line] = Seen{now, 0};
}

void RepeatedMessages::write(const std::string& line, long heldBack)
{
    const std::string text =
        heldBack > 0 ? line + " (" + std::to_string(heldBack) + " more since it was last shown)\n" : line + "\n";
    errors << text << std::flush;
}
