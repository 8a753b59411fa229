#include "eventLog.h"

#include "jsonText.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <stdexcept>

std::string isoTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000);
    std::tm local = {};
    localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", date, millis < 0 ? 0 : millis, zone, zone + 3);
    return text;
}

std::string eventJson(std::chrono::system_clock::time_point time, const std::string& plate, bool site,
                      const std::string& description, long frame)
{
    return "{\"time\": " + json::jsonString(isoTime(time)) + ", \"plate\": " + json::jsonString(plate) +
           ", \"site\": " + (site ? "true" : "false") + ", \"description\": " + json::jsonString(description) +
           ", \"frame\": " + std::to_string(frame) + "}\n";
}

EventLog::EventLog(const std::string& path, std::ostream& errors, const std::function<bool()>& stop)
    : path(path), errors(errors)
{
    // Non-blocking open: a FIFO without a reader fails with ENXIO instead of
    // blocking where no stop signal could end the wait.
    int fd;
    bool saidWaiting = false;
    while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)) < 0 &&
           errno == ENXIO) {
        if (!saidWaiting) {
            errors << "lpr_monitor: waiting for a reader of the events FIFO " << path << "\n";
            saidWaiting = true;
        }
        if (stop())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0)
        throw std::runtime_error("cannot open the events file " + path + ": " + std::strerror(errno));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // each event is written whole
    file = fdopen(fd, "a");
    if (!file) {
        close(fd);
        throw std::runtime_error("cannot open the events file " + path + ": " + std::strerror(errno));
    }
}

EventLog::~EventLog()
{
    if (file)
        std::fclose(file);
}

void EventLog::confirmed(const std::string& plate, bool site, const std::string& description, long frame)
{
    if (!file)
        return;
    const std::string line = eventJson(std::chrono::system_clock::now(), plate, site, description, frame);
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fflush(file) == 0;
    if (!written && !failed) {
        failed = true;
        errors << "lpr_monitor: cannot write to the events file " << path << ": " << std::strerror(errno)
               << "; the report still lists every vehicle\n";
    }
}
