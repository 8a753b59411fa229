// The JSON report of one run, written when LPR_REPORT names a file.
#ifndef MONITOR_REPORT_H
#define MONITOR_REPORT_H

#include "mainLoop.h"

#include <string>

// {"frames": N, "seconds": S, "fps": F, "site_vehicles": [{"plate": ...,
// "description": ...}], "other_vehicles": [...]}, lists in order of
// confirmation.
std::string reportJson(const MonitorSummary& summary);

// Writes reportJson to path; throws std::runtime_error naming the file when
// it cannot be written.
void writeReport(const std::string& path, const MonitorSummary& summary);

#endif
