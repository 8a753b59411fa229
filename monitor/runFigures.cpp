#include "runFigures.h"

#include <algorithm>
#include <cmath>

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    const double rank = std::ceil(fraction * static_cast<double>(values.size()));
    const size_t index = static_cast<size_t>(std::max(1.0, rank)) - 1;
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

double DurationRecorder::recentMedian(size_t count) const
{
    const size_t first = values.size() > count ? values.size() - count : 0;
    return percentile(std::vector<double>(values.begin() + first, values.end()), 0.5);
}
