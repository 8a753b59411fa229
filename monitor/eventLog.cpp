/*
 * Appends one JSON line per confirmed vehicle to a file or FIFO, through a writer thread, so that
 * a slow or absent reader does not hold up the caller. confirmed formats a line and queues it
 * under the mutex, dropping it once QUEUE_LIMIT lines wait. writeLoop takes lines from the queue,
 * and writeWhole writes each in full on the non-blocking descriptor, waiting for room in 100 ms
 * slices. close sets closing and a deadline of CLOSE_WAIT, joins the writer, and returns how many
 * lines went undelivered. The writer thread never writes to errors: it only records writeError,
 * which reportFailure then tells on the caller's thread.
 */
#include "eventLog.h"

#include "jsonText.h"
#include "stopSignal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
    // The offset comes out as hh:mm, e.g. zone "+0130" gives "+01" and "30", so 250 ms past noon
    // reads "...T12:00:00.250+01:30". millis is negative for times before the epoch, and is then
    // shown as 000.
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
    bool saidWaiting = false;
    // Each failed try waits 100 ms before the next, and the wait is said once.
    while ((fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)) < 0 &&
           errno == ENXIO) {
        if (!saidWaiting) {
            errors << "lpr_monitor: waiting for a reader of the events FIFO " << path << "\n";
            saidWaiting = true;
        }
        // Returning here leaves fd negative, so confirmed and close then do nothing.
        if (stop())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0)
        throw std::runtime_error("cannot open the events file " + path + ": " + std::strerror(errno));
    struct stat status;
    // Only a regular file can be truncated back when a line is cut short.
    regularFile = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    // The descriptor stays non-blocking: the writer waits for room with a
    // time limit, so that close can give up on a reader that stopped reading.
    const StopSignalsBlocked blocked;
    writer = std::thread(&EventLog::writeLoop, this);
}

EventLog::~EventLog()
{
    close();
}

void EventLog::confirmed(const std::string& plate, bool site, const std::string& description, long frame,
                         std::chrono::system_clock::time_point time)
{
    if (fd < 0)
        return;
    const std::string line = eventJson(time, plate, site, description, frame);
    std::lock_guard<std::mutex> lock(mutex);
    // Tells, on this thread, a write error that the writer thread recorded.
    reportFailure();
    if (closing)
        return;
    // A line beyond the limit is only counted, and the full queue is said once.
    if (waiting.size() >= QUEUE_LIMIT) {
        undelivered++;
        if (!saidFull) {
            saidFull = true;
            errors << "lpr_monitor: the reader of the events file " << path << " does not keep up; " << QUEUE_LIMIT
                   << " events wait and further ones are not delivered; the report lists every vehicle\n";
        }
        return;
    }
    waiting.push_back(line);
    wake.notify_one();
}

long EventLog::undeliveredSoFar()
{
    std::lock_guard<std::mutex> lock(mutex);
    return undelivered;
}

long EventLog::close()
{
    std::unique_lock<std::mutex> lock(mutex);
    // A second close, or a log that never opened, only returns the count.
    if (closed || fd < 0)
        return undelivered;
    closing = true;
    giveUpAt = std::chrono::steady_clock::now() + CLOSE_WAIT;
    wake.notify_one();
    // The writer needs the mutex to drain the queue, so it is released before the join.
    lock.unlock();
    writer.join();
    lock.lock();
    ::close(fd);
    closed = true;
    reportFailure();
    if (undelivered > 0) {
        errors << "lpr_monitor: " << undelivered << (undelivered == 1 ? " event was" : " events were")
               << " not delivered to the events file " << path << "; the report lists every vehicle\n";
    }
    return undelivered;
}

// Called with the lock held, on the thread that owns errors.
void EventLog::reportFailure()
{
    if (writeError != 0 && !saidFailure) {
        saidFailure = true;
        errors << "lpr_monitor: cannot write to the events file " << path << ": " << std::strerror(writeError)
               << "; the report still lists every vehicle\n";
    }
}

void EventLog::writeLoop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !waiting.empty() || closing; });
        // The writer ends only when the queue is empty and closing is set, so lines queued before
        // close are still tried.
        if (waiting.empty())
            return;
        const std::string line = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        const bool written = writeWhole(line);
        lock.lock();
        if (!written) {
            undelivered++;
            // Once the deadline has passed, a failed line ends the loop, and every line still
            // queued counts as undelivered.
            if (closing && std::chrono::steady_clock::now() >= giveUpAt) {
                undelivered += static_cast<long>(waiting.size());
                waiting.clear();
                return;
            }
        }
    }
}

// Writes line, waiting for room in slices so that a close can end the wait.
// A line that a full disk cuts short is taken back from a regular file, so
// that readers never meet half a line with the next event appended to it.
bool EventLog::writeWhole(const std::string& whole)
{
    // The last line was left partly written, so a newline starts this one on a line of its own.
    const std::string line = lineCut ? "\n" + whole : whole;
    struct stat before;
    const bool sized = regularFile && fstat(fd, &before) == 0;
    size_t done = 0;
    const auto takeBack = [&] {
        // Nothing written means nothing to undo; otherwise the file is truncated to its size
        // before, and if that fails, or it is a FIFO, the next line starts on a new line.
        if (done > 0 && !(sized && ftruncate(fd, before.st_size) == 0))
            lineCut = true;
    };
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means there is no room yet. Any other error ends the line, and the first such
        // error is kept for the report.
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            takeBack();
            std::lock_guard<std::mutex> lock(mutex);
            if (writeError == 0)
                writeError = error;
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closing && std::chrono::steady_clock::now() >= giveUpAt) {
                takeBack();
                return false;
            }
        }
        pollfd room = {fd, POLLOUT, 0};
        // Waits up to 100 ms for room before writing again and rechecking the deadline.
        poll(&room, 1, 100);
    }
    lineCut = false;
    return true;
}
