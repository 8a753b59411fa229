// A source that fails for hours says each identical message at most once a
// minute, with the count of the repeats.
#include "repeatedMessages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(RepeatedMessages, IdenticalLinesAtMostOnceAMinuteWithTheirCount)
{
    std::ostringstream errors;
    const MonitorClock::time_point t0;
    {
        RepeatedMessages messages(errors);
        struct Step {
            std::chrono::seconds at;
            const char* line;
            const char* written;  // "" when held back
        };
        const Step steps[] = {
            {0s, "lost A", "lost A\n"},
            {1s, "lost A", ""},
            {2s, "cannot open A", "cannot open A\n"},  // another line is said at once
            {30s, "lost A", ""},
            {59s, "lost A", ""},
            {60s, "lost A", "lost A (3 more since it was last shown)\n"},
            {61s, "cannot open A", ""},
            {200s, "lost A", "lost A\n"},  // nothing held back since
            {210s, "lost A", ""},
        };
        for (const Step& step : steps) {
            errors.str("");
            messages.say(step.line, t0 + step.at);
            EXPECT_EQ(errors.str(), step.written) << step.line << " at " << step.at.count() << " s";
        }
        // What was held back is said at the end, as the past it is.
        errors.str("");
        messages.flush(t0 + 220s);
        const std::string end = errors.str();
        EXPECT_NE(end.find("cannot open A (1 more since it was last shown; the last 159 s ago)\n"), std::string::npos)
            << end;
        EXPECT_NE(end.find("lost A (1 more since it was last shown; the last 10 s ago)\n"), std::string::npos) << end;
        errors.str("");
    }
    EXPECT_EQ(errors.str(), "") << "said twice";
}

}  // namespace
