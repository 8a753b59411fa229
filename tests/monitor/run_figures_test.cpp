// The run's duration figures: the same median and 95th percentile as the
// exact nearest-rank values, in fixed memory.
#include "runFigures.h"

#include <gtest/gtest.h>

#include <random>

TEST(DurationRecorder, MatchesTheExactPercentilesWithinABucket)
{
    std::mt19937 random(3);
    std::lognormal_distribution<double> lag(6.0, 0.6);   // around 400 ms, a long tail
    for (int n : {1, 2, 7, 1000}) {
        DurationRecorder recorder;
        std::vector<double> values;
        for (int i = 0; i < n; i++) {
            values.push_back(lag(random));
            recorder.add(values.back());
        }
        EXPECT_NEAR(recorder.median(), percentile(values, 0.5), 0.05) << n << " values";
        EXPECT_NEAR(recorder.p95(), percentile(values, 0.95), 0.05) << n << " values";
    }
}

TEST(DurationRecorder, KeepsLongDurationsExactlyAndRecentOnesInOrder)
{
    DurationRecorder recorder;
    EXPECT_EQ(recorder.median(), 0);
    for (double ms : {12000.0, 30000.0, 5.0, 25000.0, 15000.0})
        recorder.add(ms);
    EXPECT_EQ(recorder.median(), 15000.0);
    EXPECT_EQ(recorder.p95(), 30000.0);
    EXPECT_EQ(recorder.recentMedian(2), 15000.0);   // of 25000 and 15000
    for (int i = 0; i < 1000; i++)
        recorder.add(1.0);
    EXPECT_NEAR(recorder.recentMedian(10000), 1.0, 1e-9);   // only the recent ones are kept
}
