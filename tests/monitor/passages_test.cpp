// Passages: which confirmations of a plate are new passages, and the
// tracker's confirmations that they are made from.
#include "passages.h"
#include "tracker.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

MonitorClock::time_point at(double seconds)
{
    return MonitorClock::time_point(
        std::chrono::duration_cast<MonitorClock::duration>(std::chrono::duration<double>(seconds)));
}

struct Confirmation {
    const char* plate;
    double seconds;
    bool newPassage;
};

TEST(PassageFilter, NewPassagesByPlateAndRepeatWindow)
{
    struct Case {
        const char* name;
        int repeat;
        std::vector<Confirmation> confirmations;
    };
    const std::vector<Case> cases = {
        {"first confirmation of a plate", 300, {{"皖A195K9", 0, true}}},
        {"again within the window, at its end, then after it", 300,
         {{"皖A195K9", 0, true}, {"皖A195K9", 120, false}, {"皖A195K9", 300, false}, {"皖A195K9", 300.001, true}}},
        // A car that stands at the gate for long is a new passage every
        // window, counted from its last passage, not its last confirmation.
        {"window counted from the last passage", 300,
         {{"皖A195K9", 0, true}, {"皖A195K9", 200, false}, {"皖A195K9", 400, true}, {"皖A195K9", 650, false}}},
        {"plates are independent", 300,
         {{"皖A195K9", 0, true}, {"皖AT022C", 10, true}, {"皖A195K9", 20, false}, {"皖AT022C", 311, true}}},
        {"plates differing in the province only are different plates", 300,
         {{"皖A195K9", 0, true}, {"京A195K9", 1, true}}},
        {"short window: the car that left and came back", 5,
         {{"皖A195K9", 0, true}, {"皖A195K9", 4, false}, {"皖A195K9", 18, true}, {"皖A195K9", 19, false}}},
        {"no window: every later confirmation", 0,
         {{"皖A195K9", 0, true}, {"皖A195K9", 0, false}, {"皖A195K9", 0.04, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassageFilter filter{std::chrono::seconds(c.repeat)};
        for (const Confirmation& confirmation : c.confirmations)
            EXPECT_EQ(filter.isNewPassage(confirmation.plate, at(confirmation.seconds)), confirmation.newPassage)
                << confirmation.plate << " at " << confirmation.seconds << " s";
    }
}

TEST(PassageFilter, ManyPlatesDoNotMakeItForgetRecentOnes)
{
    // A plate a second for 50 minutes: the old ones may be forgotten, the
    // ones inside the window must not be.
    PassageFilter filter{std::chrono::seconds(300)};
    for (int i = 0; i < 3000; i++)
        ASSERT_TRUE(filter.isNewPassage("皖A" + std::to_string(10000 + i), at(i)));
    EXPECT_FALSE(filter.isNewPassage("皖A12850", at(3100)));
    EXPECT_FALSE(filter.isNewPassage("皖A12999", at(3100)));
    EXPECT_TRUE(filter.isNewPassage("皖A10000", at(3100)));
    EXPECT_TRUE(filter.isNewPassage("皖A12700", at(3100)));
}

// Passages are made from every confirmation of the tracker, also of a plate
// that its display list already holds; the list itself still holds it once.
TEST(PassageFilter, TrackerReportsEveryConfirmationWithItsVotes)
{
    const std::vector<std::vector<std::string>> info = {{"皖A195K9"}, {"张伟 行政部 13800000001"}};
    std::ostringstream out;
    PlateTracker tracker(info, out);
    std::vector<std::string> confirmed;
    std::vector<int> votes, indexes;
    tracker.onConfirmed = [&](const std::string& plate, int k, int v) {
        confirmed.push_back(plate);
        indexes.push_back(k);
        votes.push_back(v);
    };
    const auto frame = [](const std::string& text, int x) {
        pr::PlateInfo plate(cv::Mat(), text, cv::Rect(x, 300, 120, 30), pr::BLUE);
        plate.confidence = 0.95f;
        return std::vector<pr::PlateInfo>{plate};
    };
    // The site car for 30 frames (confirmed by votes), another car (which
    // confirms the site car again), the site car back (confirming the other).
    for (int i = 0; i < 30; i++)
        tracker.track(frame("皖A195K9", 100));
    tracker.track(frame("皖A256R2", 600));
    tracker.track(frame("皖A195K9", 100));
    tracker.finish();
    EXPECT_EQ(confirmed, (std::vector<std::string>{"皖A195K9", "皖A195K9", "皖A256R2", "皖A195K9"}));
    EXPECT_EQ(indexes, (std::vector<int>{0, 0, -1, 0}));
    EXPECT_EQ(votes, (std::vector<int>{30, 30, 1, 1}));
    EXPECT_EQ(tracker.lpnamecount, std::vector<std::string>{"皖A195K9"});
    EXPECT_EQ(tracker.idcount, std::vector<std::string>{"张伟 行政部 13800000001"});
    EXPECT_EQ(tracker.nonparklpcount, std::vector<std::string>{"皖A256R2"});
}

}  // namespace
