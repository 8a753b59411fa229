// Duration figures of a run: the lag from a frame's arrival to the end of
// its recognition, and the recognition time itself.
#ifndef MONITOR_RUNFIGURES_H
#define MONITOR_RUNFIGURES_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The value below which fraction (0..1) of the values lie, by nearest rank;
// 0 for no values.
double percentile(std::vector<double> values, double fraction);

// Keeps a live run's durations in fixed memory however long it runs: a count
// per tenth of a millisecond up to ten seconds (exact values beyond), and
// the most recent values for the progress lines.
class DurationRecorder {
public:
    void add(double milliseconds);
    double median() const { return quantile(0.5); }
    double p95() const { return quantile(0.95); }
    // The median of the last count values (at most RECENT of them).
    double recentMedian(size_t count) const;

    static constexpr size_t RECENT = 256;

private:
    double quantile(double fraction) const;

    static constexpr double BUCKET_MS = 0.1;
    std::vector<std::uint32_t> buckets = std::vector<std::uint32_t>(100000, 0);
    std::vector<double> longer;   // beyond the buckets, kept exactly
    std::deque<double> recent;
    std::uint64_t count = 0;
};

#endif
