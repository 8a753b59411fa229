#include "report.h"

#include "jsonText.h"

#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

std::string reportJson(const MonitorSummary& summary)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(3);
    const double fps = summary.seconds > 0 ? summary.frames / summary.seconds : 0.0;
    out << "{\"frames\": " << summary.frames << ", \"seconds\": " << summary.seconds << ", \"fps\": " << fps
        << ", \"site_vehicles\": [";
    for (size_t i = 0; i < summary.sitePlates.size(); i++) {
        out << (i ? ", " : "") << "{\"plate\": " << util::jsonString(summary.sitePlates[i])
            << ", \"description\": " << util::jsonString(summary.siteDescriptions[i]) << "}";
    }
    out << "], \"other_vehicles\": [";
    for (size_t i = 0; i < summary.otherPlates.size(); i++)
        out << (i ? ", " : "") << util::jsonString(summary.otherPlates[i]);
    out << "]}\n";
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
