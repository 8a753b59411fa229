#include "report.h"

#include "jsonText.h"

#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

// Numbers with a point and a fixed count of decimals, whatever the locale.
void fixedNotation(std::ostream& out, int decimals)
{
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(decimals);
}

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
    const double fps = summary.seconds > 0 ? summary.frames / summary.seconds : 0.0;
    out << "{\"frames\": " << summary.frames << ", \"seconds\": " << summary.seconds << ", \"fps\": " << fps
        << ", \"frames_decoded\": " << figures.decoded << ", \"frames_recognised\": " << figures.recognised
        << ", \"frames_dropped\": " << figures.dropped << ", \"frames_undecodable\": " << figures.undecodable
        << ", \"lag_median_ms\": " << figures.lagMedianMs << ", \"lag_p95_ms\": " << figures.lagP95Ms
        << ", \"recognition_median_ms\": " << figures.recognitionMedianMs << ", \"site_vehicles\": [";
    for (size_t i = 0; i < summary.sitePlates.size(); i++) {
        out << (i ? ", " : "") << "{\"plate\": " << util::jsonString(summary.sitePlates[i])
            << ", \"description\": " << util::jsonString(summary.siteDescriptions[i]) << "}";
    }
    out << "], \"other_vehicles\": [";
    for (size_t i = 0; i < summary.otherPlates.size(); i++)
        out << (i ? ", " : "") << util::jsonString(summary.otherPlates[i]);
    const PassageFigures& passages = summary.passages;
    out << "], \"passages\": " << passages.passages << ", \"journal\": " << util::jsonString(passages.journal)
        << ", \"journal_error\": " << util::jsonString(passages.journalError)
        << ", \"journal_waiting\": " << passages.journalWaiting << ", \"mqtt_sent\": " << passages.mqttSent
        << ", \"mqtt_waiting\": " << passages.mqttWaiting;
    for (const std::string& member : moreMembers)
        out << ", " << member;
    out << "}\n";
    return out.str();
}

void writeReport(const std::string& path, const MonitorSummary& summary)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << reportJson(summary);
    file.close();
    if (!file)
        throw std::runtime_error("cannot write the report " + path);
}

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
    const PassageFigures& passages = summary.passages;
    out << "lpr_monitor: passages: " << passages.passages;
    if (!passages.journal.empty())
        out << "; journal " << passages.journal << ", " << passages.journalWaiting << " not written to it";
    if (passages.publishing)
        out << "; MQTT: sent " << passages.mqttSent << ", waiting " << passages.mqttWaiting;
    out << "\n";
    return out.str();
}
