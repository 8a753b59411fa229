// Duration figures of a run: the lag from a frame's arrival to the end of
// its recognition, and the recognition time itself.
#ifndef MONITOR_RUNFIGURES_H
#define MONITOR_RUNFIGURES_H

#include <string>
#include <vector>

// The value below which fraction (0..1) of the values lie, by nearest rank;
// 0 for no values.
double percentile(std::vector<double> values, double fraction);

class DurationRecorder {
public:
    void add(double milliseconds) { values.push_back(milliseconds); }
    double median() const { return percentile(values, 0.5); }
    double p95() const { return percentile(values, 0.95); }
    // The median of the last count values.
    double recentMedian(size_t count) const;

private:
    std::vector<double> values;
};

#endif
