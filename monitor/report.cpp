#include "report.h"

#include <cstdio>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace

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
        out << (i ? ", " : "") << "{\"plate\": " << jsonString(summary.sitePlates[i])
            << ", \"description\": " << jsonString(summary.siteDescriptions[i]) << "}";
    }
    out << "], \"other_vehicles\": [";
    for (size_t i = 0; i < summary.otherPlates.size(); i++)
        out << (i ? ", " : "") << jsonString(summary.otherPlates[i]);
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
