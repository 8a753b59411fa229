// The JSON report of one run, written when LPR_REPORT names a file, and the
// summary printed on standard error at the end.
#ifndef MONITOR_REPORT_H
#define MONITOR_REPORT_H

#include "monitorTypes.h"

#include <string>
#include <vector>

// {"frames": N, "seconds": S, "fps": F, "frames_decoded": D,
// "frames_recognised": N, "frames_dropped": X, "frames_undecodable": U,
// "lag_median_ms": M, "lag_p95_ms": P, "recognition_median_ms": R,
// "site_vehicles": [{"plate": ...,
// "description": ...}], "other_vehicles": [...], "events_undelivered": E,
// "frames_expected": C, "ended_early": B, "passages": P, "journal": PATH,
// "journal_error": TEXT, "journal_waiting": W, "mqtt_sent": S,
// "mqtt_waiting": Q}, lists in order of confirmation; moreMembers (each
// "\"name\": value") follow those.
std::string reportJson(const MonitorSummary& summary, const std::vector<std::string>& moreMembers = {});

// Writes reportJson to path, a regular file; throws std::runtime_error
// naming the file and the reason when it cannot be written.
void writeReport(const std::string& path, const MonitorSummary& summary);

// The figures and the confirmed plates as lines for standard error, and
// where a recording ended early.
std::string summaryText(const MonitorSummary& summary);

#endif
