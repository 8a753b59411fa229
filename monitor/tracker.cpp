/*
 * Votes across consecutive frames on which plate is in view. track keeps accepted readings and
 * compares each with the previous frame's readings, by edit distance without the province prefix
 * and by horizontal offset. A close pair adds a vote to the reading's name; the leader is promoted
 * when it reaches exactly CONFIRMATION_VOTES. A far pair promotes the leader, and the votes are
 * then cleared. promote files each plate once as a site or other vehicle.
 */
#include "tracker.h"

#include <algorithm>
#include <cstdlib>

// Levenshtein distance over a full (n+1) by (m+1) table. For example, "123" against "128" gives 1,
// and an empty string gives the other string's length.
int ldistance(std::string source, std::string target)
{
    const size_t n = source.size();
    const size_t m = target.size();
    if (m == 0)
        return static_cast<int>(n);
    if (n == 0)
        return static_cast<int>(m);
    std::vector<std::vector<int>> matrix(n + 1, std::vector<int>(m + 1));
    for (size_t i = 0; i <= n; i++)
        matrix[i][0] = static_cast<int>(i);
    for (size_t j = 0; j <= m; j++)
        matrix[0][j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            const int cost = source[i - 1] == target[j - 1] ? 0 : 1;
            matrix[i][j] = std::min({matrix[i - 1][j] + 1, matrix[i][j - 1] + 1, matrix[i - 1][j - 1] + cost});
        }
    }
    return matrix[n][m];
}

// Orders by votes, highest first; under stable_sort, ties keep the order in which LprList
// iterates.
bool comp1(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b)
{
    return a.second > b.second;
}

// Row 0 of info holds the plates and row 1 their descriptions. The first match wins; the result is
// -1 for an empty list or an unknown plate.
int whitelistIndex(const std::vector<std::vector<std::string>>& info, const std::string& plate)
{
    if (info.empty())
        return -1;
    const std::vector<std::string>& plates = info[0];
    const auto found = std::find(plates.begin(), plates.end(), plate);
    return found == plates.end() ? -1 : static_cast<int>(found - plates.begin());
}

PlateTracker::PlateTracker(const std::vector<std::vector<std::string>>& info, std::ostream& out)
    : info(info), out(out)
{
}

std::vector<std::pair<std::string, int>> PlateTracker::sortedVotes() const
{
    std::vector<std::pair<std::string, int>> votes(LprList.begin(), LprList.end());
    std::stable_sort(votes.begin(), votes.end(), comp1);
    return votes;
}

void PlateTracker::promoteLeading()
{
    const auto votes = sortedVotes();
    // With no votes, nothing is promoted.
    if (!votes.empty())
        promote(votes.front().first, votes.front().second);
}

void PlateTracker::promote(const std::string& plate, int votes)
{
    const int k = whitelistIndex(info, plate);
    if (k >= 0) {
        // Each list keeps a plate once, but onConfirmed is called on every promotion, repeats
        // included.
        if (std::find(lpnamecount.begin(), lpnamecount.end(), plate) == lpnamecount.end()) {
            lpnamecount.push_back(plate);
            // The description is empty when info has no row 1 or that row is shorter.
            idcount.push_back(info.size() > 1 && static_cast<size_t>(k) < info[1].size() ? info[1][k] : "");
        }
    } else if (std::find(nonparklpcount.begin(), nonparklpcount.end(), plate) == nonparklpcount.end()) {
        nonparklpcount.push_back(plate);
    }
    if (onConfirmed)
        onConfirmed(plate, k, votes);
}

std::vector<LprResult> PlateTracker::track(const std::vector<pr::PlateInfo>& res)
{
    std::vector<const pr::PlateInfo*> accepted;
    for (const pr::PlateInfo& plate : res) {
        if (pr::isAcceptedReading(plate.confidence, plate.getPlateName()))
            accepted.push_back(&plate);
    }

    // Comparison pass: each reading against each reading of the last frame.
    if (!previousResult.empty()) {
        bool clearpreflag = false;
        bool clearlistflag = false;
        for (const pr::PlateInfo* reading : accepted) {
            // The previous frame's readings are replaced only when this frame has an accepted
            // reading. A frame without one keeps them for comparison with the next frame.
            clearpreflag = true;
            const std::string name = reading->getPlateName();
            const std::string number = name.substr(PROVINCE_PREFIX_BYTES);
            const cv::Rect rect = reading->getPlateRect();
            for (const LprResult& previous : previousResult) {
                const std::string prenumber = previous.name.substr(PROVINCE_PREFIX_BYTES);
                const int distence = ldistance(number, prenumber);
                const int distence_x = std::abs(previous.region.x - rect.x);
                // Every compared pair is written to out: the distance, the offset and both names.
                out << distence << "  " << distence_x << " " << name << " " << previous.name << "\n";
                if (distence <= EDIT_DISTANCE_LIMIT && distence_x <= HORIZONTAL_DISTANCE_LIMIT) {
                    LprList[name] += 1;
                    const auto votes = sortedVotes();
                    // The test is for equality, so a plate is promoted once when its count reaches
                    // the limit, not again on later votes.
                    if (votes.front().second == CONFIRMATION_VOTES)
                        promote(votes.front().first, votes.front().second);
                } else {
                    // promoteLeading runs once for each far pair, which can be several times in
                    // one frame.
                    clearlistflag = true;
                    promoteLeading();
                }
            }
        }
        if (clearpreflag)
            previousResult.clear();
        // With the votes cleared, the recording pass below seeds LprList with this frame's first
        // reading.
        if (clearlistflag)
            LprList.clear();
    }

    // Recording pass.
    std::vector<LprResult> readings;
    for (const pr::PlateInfo* reading : accepted) {
        const std::string name = reading->getPlateName();
        const LprResult result{name, reading->confidence, reading->getPlateRect(), whitelistIndex(info, name)};
        previousResult.push_back(result);
        // Only the first reading is seeded, and only when LprList is empty; later readings gain
        // votes only through the comparison pass.
        if (LprList.empty())
            LprList[name] = 1;
        out << name << " " << reading->confidence << "\n";
        readings.push_back(result);
    }
    out.flush();
    return readings;
}

void PlateTracker::finish()
{
    // Promotes the leading plate still being voted on at the end of a run.
    promoteLeading();
}

void PlateTracker::clear()
{
    previousResult.clear();
    LprList.clear();
    lpnamecount.clear();
    idcount.clear();
    nonparklpcount.clear();
}
