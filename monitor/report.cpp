/*
 * Builds the JSON report and the standard-error summary from one MonitorSummary, both in the
 * classic locale with fixed decimals. writeReport puts the JSON into a regular file with plain
 * POSIX calls. It retries interrupted and partial writes, and turns each failure into a
 * runtime_error that names the path and the errno text.
 */
#include "report.h"

#include "jsonText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers with a point and a fixed count of decimals, whatever the locale.
void fixedNotation(std::ostream& out, int decimals)
{
    // The classic locale gives a decimal point and no digit grouping, so a locale with a decimal
    // comma cannot make the JSON numbers invalid.
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(decimals);
}

// Joins with single spaces; an empty list, or one whose texts are all empty, gives "none".
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts)
        out += (out.empty() ? "" : " ") + text;
    return out.empty() ? "none" : out;
}

}  // namespace

std::string reportJson(const MonitorSummary& summary, const std::vector<std::string>& moreMembers)
{
    std::ostringstream out;
    fixedNotation(out, 3);
    const RunFigures& figures = summary.figures;
    // A run of zero seconds reports 0 fps instead of dividing by zero; for example, 300 frames in
    // 12.5 s gives 24.000.
    const double fps = summary.seconds > 0 ? summary.frames / summary.seconds : 0.0;
    out << "{\"frames\": " << summary.frames << ", \"seconds\": " << summary.seconds << ", \"fps\": " << fps
        << ", \"frames_decoded\": " << figures.decoded << ", \"frames_recognised\": " << figures.recognised
        << ", \"frames_dropped\": " << figures.dropped << ", \"frames_undecodable\": " << figures.undecodable
        << ", \"lag_median_ms\": " << figures.lagMedianMs << ", \"lag_p95_ms\": " << figures.lagP95Ms
        << ", \"recognition_median_ms\": " << figures.recognitionMedianMs << ", \"site_vehicles\": [";
    // siteDescriptions is read at the same index as sitePlates, so it must be at least as long.
    for (size_t i = 0; i < summary.sitePlates.size(); i++) {
        out << (i ? ", " : "") << "{\"plate\": " << json::jsonString(summary.sitePlates[i])
            << ", \"description\": " << json::jsonString(summary.siteDescriptions[i]) << "}";
    }
    out << "], \"other_vehicles\": [";
    for (size_t i = 0; i < summary.otherPlates.size(); i++)
        out << (i ? ", " : "") << json::jsonString(summary.otherPlates[i]);
    const PassageFigures& passages = summary.passages;
    out << "], \"events_undelivered\": " << summary.eventsUndelivered << ", \"frames_expected\": " << figures.expected
        << ", \"ended_early\": " << (figures.endedEarly ? "true" : "false")
        << ", \"passages\": " << passages.passages << ", \"journal\": " << json::jsonString(passages.journal)
        << ", \"journal_error\": " << json::jsonString(passages.journalError)
        << ", \"journal_waiting\": " << passages.journalWaiting << ", \"mqtt_sent\": " << passages.mqttSent
        << ", \"mqtt_waiting\": " << passages.mqttWaiting;
    // Each member is written exactly as given, unescaped, so it must already be valid JSON.
    for (const std::string& member : moreMembers)
        out << ", " << member;
    out << "}\n";
    return out.str();
}

void writeReport(const std::string& path, const MonitorSummary& summary)
{
    const std::string text = reportJson(summary);
    // Takes the error number as an argument, so the caller can save errno before close overwrites
    // it.
    const auto failed = [&path](int error) {
        return std::runtime_error("cannot write the report " + path + ": " + std::strerror(error));
    };
    // Non-blocking open: a FIFO put in the report's place must not hold up the end.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        throw failed(errno);
    // Rejects anything but a regular file, such as a FIFO or a device, after opening.
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        throw std::runtime_error("cannot write the report " + path + ": not a regular file");
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is treated as ENOSPC, so the loop cannot spin without progress.
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            close(fd);
            throw failed(error);
        }
        done += static_cast<size_t>(n);
    }
    // Errors reported only at close are still thrown.
    if (close(fd) != 0)
        throw failed(errno);
}

// Writes one decimal per number, and writes each optional part only when it applies. The JSON, by
// contrast, always has every member.
std::string summaryText(const MonitorSummary& summary)
{
    std::ostringstream out;
    fixedNotation(out, 1);
    const RunFigures& figures = summary.figures;
    out << "lpr_monitor: " << summary.frames << " frames in " << summary.seconds << " s; decoded "
        << figures.decoded << ", recognised " << figures.recognised << ", dropped " << figures.dropped
        << ", undecodable " << figures.undecodable << "; lag median " << figures.lagMedianMs << " ms, 95th percentile "
        << figures.lagP95Ms << " ms; recognition median " << figures.recognitionMedianMs << " ms\n";
    out << "lpr_monitor: confirmed site vehicles: " << joined(summary.sitePlates)
        << "; other vehicles: " << joined(summary.otherPlates) << "\n";
    if (figures.endedEarly) {
        out << "lpr_monitor: the recording ended early: no frame could be read after frame " << figures.lastFrame
            << " of the " << figures.expected << " its container lists\n";
    }
    const PassageFigures& passages = summary.passages;
    out << "lpr_monitor: passages: " << passages.passages;
    // The journal part appears only when a journal path is set, and the MQTT part only when
    // publishing is on.
    if (!passages.journal.empty())
        out << "; journal " << passages.journal << ", " << passages.journalWaiting << " not written to it";
    if (passages.publishing)
        out << "; MQTT: sent " << passages.mqttSent << ", waiting " << passages.mqttWaiting;
    out << "\n";
    return out.str();
}
