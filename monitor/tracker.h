// Plate tracking across frames: accepts confident readings of a valid plate
// format, decides whether each belongs to the vehicle seen before, collects
// votes and confirms one reading per vehicle against the whitelist.
#ifndef MONITOR_TRACKER_H
#define MONITOR_TRACKER_H

#include "PlateFormat.h"
#include "PlateInfo.h"
#include "monitorTypes.h"

#include <opencv2/core.hpp>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Bytes of the province character that starts every accepted plate text.
const size_t PROVINCE_PREFIX_BYTES = 3;
// A larger edit distance between two readings means a different vehicle.
const int EDIT_DISTANCE_LIMIT = 2;
// A larger distance between left edges, in pixels, means a different vehicle.
const int HORIZONTAL_DISTANCE_LIMIT = 99;
// A reading is confirmed when its vote count reaches exactly this.
const int CONFIRMATION_VOTES = 30;

// Levenshtein distance between two byte strings.
int ldistance(std::string source, std::string target);

// Orders vote pairs by count, highest first.
bool comp1(const std::pair<std::string, int>& a, const std::pair<std::string, int>& b);

// First index of plate in info[0], or -1.
int whitelistIndex(const std::vector<std::vector<std::string>>& info, const std::string& plate);

class PlateTracker {
public:
    // info: info[0] the whitelisted plates, info[1] their descriptions.
    // Comparison and recording lines go to out.
    PlateTracker(const std::vector<std::vector<std::string>>& info, std::ostream& out);

    // One frame's candidates, in the pipeline's order. Returns the frame's
    // accepted readings, in the same order.
    std::vector<LprResult> track(const std::vector<pr::PlateInfo>& res);

    // The recording has ended: confirm the leading reading of the vehicle
    // still tracked, as the arrival of a different vehicle would.
    void finish();

    // Empties the tracking state and the confirmed lists.
    void clear();

    std::vector<LprResult> previousResult;   // accepted readings of the last frame that had any
    std::map<std::string, int> LprList;      // votes for the vehicle now tracked
    std::vector<std::string> lpnamecount;    // confirmed whitelisted plates
    std::vector<std::string> idcount;        // their descriptions, same index
    std::vector<std::string> nonparklpcount; // confirmed other plates

    // Called at every confirmation, whether or not the plate is already in
    // its display list, with its whitelist index (or -1) and its votes.
    std::function<void(const std::string& plate, int whitelistIndex, int votes)> onConfirmed;

private:
    // Votes sorted by count, highest first; ties keep the texts' byte order.
    std::vector<std::pair<std::string, int>> sortedVotes() const;
    // Confirms the reading with the most votes, if any.
    void promoteLeading();
    void promote(const std::string& plate, int votes);

    const std::vector<std::vector<std::string>>& info;
    std::ostream& out;
};

#endif
