// Lag figures of a run: from a frame's arrival to the end of its recognition.
#ifndef MONITOR_RUNFIGURES_H
#define MONITOR_RUNFIGURES_H

#include <string>
#include <vector>

// The value below which fraction (0..1) of the values lie, by nearest rank;
// 0 for no values.
double percentile(std::vector<double> values, double fraction);

class LagRecorder {
public:
    void add(double milliseconds) { lags.push_back(milliseconds); }
    double median() const { return percentile(lags, 0.5); }
    double p95() const { return percentile(lags, 0.95); }

private:
    std::vector<double> lags;
};

#endif
