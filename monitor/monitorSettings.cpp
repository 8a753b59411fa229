#include "monitorSettings.h"

std::string annotatedVideoPath(const MonitorSettings& settings)
{
    // A video cannot be written to /dev/null (the writer seeks); it means none.
    if (settings.outputPath == "/dev/null")
        return "";
    return settings.outputPath.empty() && settings.headless ? "lpr_result.avi" : settings.outputPath;
}
