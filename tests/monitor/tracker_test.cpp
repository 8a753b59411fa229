// The tracker driven frame by frame: readings in, standard-output lines and
// confirmed lists out. No models involved.
#include "tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Reading {
    std::string text;
    float confidence;
    int x;
};

using Frame = std::vector<Reading>;

std::vector<pr::PlateInfo> plates(const Frame& frame)
{
    std::vector<pr::PlateInfo> res;
    for (const Reading& r : frame) {
        pr::PlateInfo plate(cv::Mat(), r.text, cv::Rect(r.x, 300, 120, 30), pr::BLUE);
        plate.confidence = r.confidence;
        res.push_back(plate);
    }
    return res;
}

// Two site plates (one listed twice) and their descriptions.
const std::vector<std::vector<std::string>> INFO = {
    {"皖A195K9", "京A12345", "皖A195K9"},
    {"张伟 行政部 13800000001", "李娜 财务部 13800000003", "刘洋 行政部 13800000004"},
};

struct TrackRun {
    std::string output;
    std::vector<std::string> site, ids, other;
    std::vector<std::vector<LprResult>> readings;
};

TrackRun track(const std::vector<Frame>& frames, bool finish = false)
{
    std::ostringstream out;
    PlateTracker tracker(INFO, out);
    TrackRun run;
    for (const Frame& frame : frames)
        run.readings.push_back(tracker.track(plates(frame)));
    if (finish)
        tracker.finish();
    run.output = out.str();
    run.site = tracker.lpnamecount;
    run.ids = tracker.idcount;
    run.other = tracker.nonparklpcount;
    return run;
}

std::vector<Frame> repeat(const Reading& reading, int count)
{
    return std::vector<Frame>(count, Frame{reading});
}

std::vector<Frame> concat(std::vector<Frame> a, const std::vector<Frame>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int countLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

TEST(Ldistance, CountsByteEdits)
{
    struct Case {
        std::string source, target;
        int distance;
    } cases[] = {
        {"", "ABC", 3},     {"AB12", "", 4},      {"", "", 0},         {"AB123", "AB128", 1},
        {"A12345", "A1234", 1}, {"A12345", "B12345", 1}, {"kitten", "sitting", 3},
        // 皖 (E7 9A 96) and 皕 (E7 9A 95) differ in one byte.
        {"皖", "皕", 1},    {"皖A1", "京A1", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ldistance(c.source, c.target), c.distance) << c.source << " / " << c.target;
        EXPECT_EQ(ldistance(c.target, c.source), c.distance) << c.target << " / " << c.source;
    }
}

TEST(Acceptance, ConfidenceAndBytewisePattern)
{
    const float below = std::nextafter(0.85f, 0.0f);
    struct Case {
        std::string text;
        float confidence;
        bool accepted;
    } cases[] = {
        {"皖A195K9", 0.9f, true},
        {"皖A195K9", 0.85f, true},   // 0.85f lies just above 0.85
        {"皖A195K9", below, false},
        {"皖A195K9", 0.5f, false},
        {"京A12345", 1.0f, true},
        {"粤BD12345", 0.9f, true},   // eight characters: D or F, then a letter or digit, four digits
        {"粤B12345F", 0.9f, true},   // eight characters: five digits, then D or F
        {"粤B12345G", 0.9f, false},
        {"沪ZAB12学", 0.9f, true},   // special last character
        {"沪Z12345学", 0.9f, false},
        {"皖AI95K9", 0.9f, false},   // I and O never follow the first letter
        {"皖AO95K9", 0.9f, false},
        {"皖I195K9", 0.9f, true},    // the first letter may be any of A to Z
        {"皖a195K9", 0.9f, false},
        {"皖A195K", 0.9f, false},
        {"皖A195K99", 0.9f, false},
        {"A195K9", 0.9f, false},
        {"", 0.9f, false},
        {"使A195K9", 0.9f, true},
        // The byte-set test: any three bytes of the province characters pass,
        // e.g. 皕 (E7 9A 95), whose bytes all occur in the listed characters.
        {"\xE7\x9A\x95" "A195K9", 0.9f, true},
        {"\xE7\x9A" "A195K9", 0.9f, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pr::isAcceptedReading(c.confidence, c.text), c.accepted) << c.text << " " << c.confidence;
}

TEST(Tracker, FirstReadingOnlyRecords)
{
    const TrackRun run = track({{{"皖A195K9", 0.9f, 100}}});
    EXPECT_EQ(run.output, "皖A195K9 0.9\n");
    EXPECT_TRUE(run.site.empty());
    ASSERT_EQ(run.readings[0].size(), 1u);
    EXPECT_EQ(run.readings[0][0].name, "皖A195K9");
    EXPECT_EQ(run.readings[0][0].whitelistIndex, 0);
    EXPECT_EQ(run.readings[0][0].region, cv::Rect(100, 300, 120, 30));
}

TEST(Tracker, ComparisonLineFormat)
{
    const TrackRun run = track({{{"皖A195K9", 0.9f, 100}}, {{"皖A195K8", 0.875f, 130}}});
    EXPECT_EQ(run.output,
              "皖A195K9 0.9\n"
              "1  30 皖A195K8 皖A195K9\n"
              "皖A195K8 0.875\n");
}

TEST(Tracker, RejectedReadingsAreInvisible)
{
    // Low confidence, bad format: neither compared, recorded nor returned.
    const TrackRun run = track({{{"皖A195K9", 0.9f, 100}},
                           {{"皖A195K9", 0.5f, 100}, {"皖AO95K9", 0.99f, 600}},
                           {}});
    EXPECT_EQ(run.output, "皖A195K9 0.9\n");
    EXPECT_TRUE(run.readings[1].empty());
    EXPECT_TRUE(run.readings[2].empty());
}

TEST(Tracker, ConfirmedAtThirtyVotes)
{
    const Reading site{"皖A195K9", 0.9f, 100};
    const TrackRun at29 = track(repeat(site, 29));
    EXPECT_TRUE(at29.site.empty());
    const TrackRun at30 = track(repeat(site, 30));
    EXPECT_EQ(at30.site, std::vector<std::string>{"皖A195K9"});
    // A plate listed twice keeps the description of its first listing.
    EXPECT_EQ(at30.ids, std::vector<std::string>{"张伟 行政部 13800000001"});
    EXPECT_EQ(countLines(at30.output), 30 + 29);

    const TrackRun other = track(repeat({"皖A256R2", 0.9f, 100}, 30));
    EXPECT_TRUE(other.site.empty());
    EXPECT_EQ(other.other, std::vector<std::string>{"皖A256R2"});
}

TEST(Tracker, GapsDoNotEndTracking)
{
    std::vector<Frame> frames;
    for (int i = 0; i < 30; i++) {
        frames.push_back({{"皖A195K9", 0.9f, 100 + 3 * i}});
        frames.push_back({});
    }
    EXPECT_EQ(track(frames).site, std::vector<std::string>{"皖A195K9"});
}

TEST(Tracker, SameOrDifferentVehicle)
{
    // Ten frames of one reading, then one frame of another; the second
    // vehicle confirms the first at whatever count it has.
    struct Case {
        const char* name;
        Reading next;
        bool different;
    } cases[] = {
        {"edit distance 2", {"皖A195Q8", 0.9f, 100}, false},
        {"edit distance 3", {"皖A19QQ8", 0.9f, 100}, true},
        {"left edges 99 apart", {"皖A195K9", 0.9f, 199}, false},
        {"left edges 100 apart", {"皖A195K9", 0.9f, 200}, true},
        {"left edges 100 apart, leftwards", {"皖A195K9", 0.9f, 0}, true},
        {"province differs only", {"京A195K9", 0.9f, 100}, false},
    };
    for (const Case& c : cases) {
        const TrackRun run = track(concat(repeat({"皖A195K9", 0.9f, 100}, 10), {{c.next}}));
        EXPECT_EQ(run.site, c.different ? std::vector<std::string>{"皖A195K9"} : std::vector<std::string>{})
            << c.name;
    }
}

TEST(Tracker, VotesCountFullTextsAndLeaderWins)
{
    // 20 frames of 皖A195K9 then 15 of 京A195K9 (same vehicle, distance 0
    // after the province): 京A195K9 never leads, 皖A195K9 never reaches 30.
    // The different vehicle then confirms the leader.
    const auto frames = concat(concat(repeat({"皖A195K9", 0.9f, 100}, 20), repeat({"京A195K9", 0.9f, 100}, 15)),
                               {{{"皖A256R2", 0.9f, 700}}});
    const TrackRun run = track(frames);
    EXPECT_EQ(run.site, std::vector<std::string>{"皖A195K9"});
    EXPECT_TRUE(run.other.empty());
}

TEST(Tracker, VariantsDoNotHoldBackTheLeader)
{
    // 29 votes for one reading, then a few frames of a near variant: the
    // leader is confirmed when it reaches 30, the variant never.
    auto frames = repeat({"皖A195K9", 0.9f, 100}, 29);
    frames = concat(frames, repeat({"皖A195K8", 0.9f, 100}, 5));
    frames.push_back({{"皖A195K9", 0.9f, 100}});
    const TrackRun run = track(frames);
    EXPECT_EQ(run.site, std::vector<std::string>{"皖A195K9"});
    EXPECT_TRUE(run.other.empty());
}

TEST(Tracker, TiesGoToTheSmallestText)
{
    // Four votes each for two near readings; a far vehicle confirms the one
    // whose bytes sort first (京 E4.. before 皖 E7..).
    std::vector<Frame> frames;
    for (int i = 0; i < 4; i++) {
        frames.push_back({{"皖A195K9", 0.9f, 100}});
        frames.push_back({{"京A195K9", 0.9f, 100}});
    }
    frames.push_back({{"皖B77777", 0.9f, 900}});
    const TrackRun run = track(frames);
    EXPECT_TRUE(run.site.empty());
    EXPECT_EQ(run.other, std::vector<std::string>{"京A195K9"});
}

TEST(Tracker, PastThirtyOnlyAFarPairConfirms)
{
    // The leader is confirmed at 30 and again by the far vehicle: no duplicate.
    const auto frames = concat(repeat({"皖A256R2", 0.9f, 100}, 45), {{{"皖A195K9", 0.9f, 800}}});
    const TrackRun run = track(frames);
    EXPECT_EQ(run.other, std::vector<std::string>{"皖A256R2"});
    EXPECT_TRUE(run.site.empty());

    // Two site vehicles one after the other, each confirmed once, in order.
    const auto two = concat(concat(repeat({"皖A195K9", 0.9f, 100}, 35), repeat({"京A12345", 0.9f, 700}, 35)),
                            repeat({"皖A195K9", 0.9f, 100}, 35));
    const TrackRun twice = track(two, true);
    EXPECT_EQ(twice.site, (std::vector<std::string>{"皖A195K9", "京A12345"}));
    EXPECT_EQ(twice.ids, (std::vector<std::string>{"张伟 行政部 13800000001", "李娜 财务部 13800000003"}));
}

TEST(Tracker, EndOfRecordingConfirmsTheVehicleStillTracked)
{
    const auto frames = repeat({"皖A256R2", 0.9f, 100}, 5);
    EXPECT_TRUE(track(frames, false).other.empty());
    EXPECT_EQ(track(frames, true).other, std::vector<std::string>{"皖A256R2"});
    // Nothing read at all: nothing confirmed.
    const TrackRun empty = track({{}, {}}, true);
    EXPECT_TRUE(empty.site.empty());
    EXPECT_TRUE(empty.other.empty());
    EXPECT_EQ(empty.output, "");
}

TEST(Tracker, TwoPlatesInViewResetEveryFrame)
{
    // Each reading is compared with both previous ones; the far pair resets
    // the votes and confirms the leader every frame. The first reading of
    // each frame leads, so the other plate is never confirmed.
    const Frame both{{"皖A195K9", 0.9f, 100}, {"皖A256R2", 0.9f, 800}};
    const TrackRun run = track({both, both, both});
    EXPECT_EQ(run.output,
              "皖A195K9 0.9\n皖A256R2 0.9\n"
              "0  0 皖A195K9 皖A195K9\n5  700 皖A195K9 皖A256R2\n"
              "5  700 皖A256R2 皖A195K9\n0  0 皖A256R2 皖A256R2\n"
              "皖A195K9 0.9\n皖A256R2 0.9\n"
              "0  0 皖A195K9 皖A195K9\n5  700 皖A195K9 皖A256R2\n"
              "5  700 皖A256R2 皖A195K9\n0  0 皖A256R2 皖A256R2\n"
              "皖A195K9 0.9\n皖A256R2 0.9\n");
    EXPECT_EQ(run.site, std::vector<std::string>{"皖A195K9"});
    EXPECT_TRUE(run.other.empty());
    ASSERT_EQ(run.readings[2].size(), 2u);
    EXPECT_EQ(run.readings[2][1].whitelistIndex, -1);
}

TEST(Tracker, ClearEmptiesEverything)
{
    std::ostringstream out;
    PlateTracker tracker(INFO, out);
    for (int i = 0; i < 30; i++)
        tracker.track(plates({{"皖A195K9", 0.9f, 100}}));
    ASSERT_FALSE(tracker.lpnamecount.empty());
    tracker.clear();
    EXPECT_TRUE(tracker.previousResult.empty());
    EXPECT_TRUE(tracker.LprList.empty());
    EXPECT_TRUE(tracker.lpnamecount.empty());
    EXPECT_TRUE(tracker.idcount.empty());
    EXPECT_TRUE(tracker.nonparklpcount.empty());
}

}  // namespace
