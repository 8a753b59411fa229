/*
 * Nearest-rank quantiles two ways. percentile partially sorts a copy of exact values.
 * DurationRecorder counts each duration in a 0.1 ms bucket, keeps exact values only beyond the
 * buckets, and answers quantiles by walking the bucket counts.
 */
#include "runFigures.h"

#include <algorithm>
#include <cmath>

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    // For 10 values and fraction 0.95, rank = ceil(9.5) = 10 and the index is 9, the largest.
    // Fraction 0 gives rank 0, which is raised to 1, the smallest.
    const double rank = std::ceil(fraction * static_cast<double>(values.size()));
    const size_t index = static_cast<size_t>(std::max(1.0, rank)) - 1;
    std::nth_element(values.begin(), values.begin() + index, values.end());
    return values[index];
}

void DurationRecorder::add(double milliseconds)
{
    // Negative durations fall in bucket 0. For example, 12.34 ms goes to bucket floor(123.4) =
    // 123; 100000 buckets cover 0 to 10000 ms.
    const double bucket = std::floor(std::max(0.0, milliseconds) / BUCKET_MS);
    if (bucket < static_cast<double>(buckets.size()))
        buckets[static_cast<size_t>(bucket)]++;
    else
        longer.push_back(milliseconds);
    count++;
    recent.push_back(milliseconds);
    if (recent.size() > RECENT)
        recent.pop_front();
}

double DurationRecorder::quantile(double fraction) const
{
    if (count == 0)
        return 0;
    // nearest rank, as percentile() takes it; a bucket stands for its middle
    const double rank = std::max(1.0, std::ceil(fraction * static_cast<double>(count)));
    std::uint64_t seen = 0;
    for (size_t i = 0; i < buckets.size(); i++) {
        seen += buckets[i];
        if (static_cast<double>(seen) >= rank)
            return (static_cast<double>(i) + 0.5) * BUCKET_MS;
    }
    // The remaining rank is passed as a fraction of the longer values, so percentile lands on that
    // rank among them.
    return percentile(longer, (rank - static_cast<double>(seen)) / static_cast<double>(longer.size()));
}

double DurationRecorder::recentMedian(size_t count) const
{
    const size_t n = std::min(count, recent.size());
    // With count 0 or no recent values, the vector is empty and the result is 0.
    return percentile(std::vector<double>(recent.end() - static_cast<long>(n), recent.end()), 0.5);
}
