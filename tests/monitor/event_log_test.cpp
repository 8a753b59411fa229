// The events writer with real FIFOs and files: a reader that stops reading
// or goes away never holds up the caller, and every event that does not
// arrive is counted.
#include "eventLog.h"
#include "temporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Fixture whose dir is a fresh directory for each test's files and FIFOs.
class EventLogFiles : public TemporaryDirectory {
protected:
    // A FIFO with a reader that holds it open (read end returned).
    int fifoWithReader(const std::string& path)
    {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening the read end without blocking does not wait for a writer, and holding it open
        // lets writers open the FIFO.
        const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader, 0);
        return reader;
    }

    // Fills the pipe behind path until a writer would block.
    static void fillPipe(const std::string& path)
    {
        // The non-blocking write open succeeds only because a reader already holds the FIFO.
        const int filler = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        // Writes continue until the pipe is full and write returns -1.
        while (write(filler, block.data(), block.size()) > 0) {
        }
        // The loop must have stopped because the pipe was full, not because of some other error.
        EXPECT_EQ(errno, EAGAIN);
        close(filler);
    }

    // Stop callback that always answers false, so the log never gives up waiting for a reader.
    static bool never() { return false; }
};

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Searching again from at + 1 counts overlapping occurrences as well.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

TEST_F(EventLogFiles, RegularFileGetsEveryEventInOrder)
{
    const std::string path = dir + "/events.jsonl";
    std::ostringstream errors;
    {
        // The inner scope makes the log's destructor run before the file is read.
        EventLog events(path, errors, never);
        for (long frame = 1; frame <= 100; frame++)
            events.confirmed("皖A195K9", true, "张伟 行政部 13800000001", frame);
        // close returns the number of events not delivered.
        EXPECT_EQ(events.close(), 0);
    }
    std::ifstream file(path);
    std::string line;
    long frame = 0;
    while (std::getline(file, line))
        EXPECT_NE(line.find("\"frame\": " + std::to_string(++frame) + "}"), std::string::npos) << line;
    EXPECT_EQ(frame, 100);
    EXPECT_EQ(errors.str(), "");
}

// A full disk (here a file size limit) cuts a line short; the next event,
// once there is room again, must not be appended to the fragment.
TEST_F(EventLogFiles, LineCutShortByAFullDiskIsTakenBack)
{
    const std::string path = dir + "/events.jsonl";
    std::ostringstream errors;
    // Each call opens its own log and returns the lost count reported by close.
    const auto writeOne = [&](long frame, const std::string& description) {
        EventLog events(path, errors, never);
        events.confirmed("皖A195K9", true, description, frame);
        return events.close();
    };
    const auto content = [&] {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(writeOne(1, "张伟"), 0);
    const std::string first = content();

    rlimit unlimited{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = unlimited;
    // A 300-byte description cannot fit in 20 bytes, so the second line is cut short.
    full.rlim_cur = first.size() + 20;  // room for 20 bytes of the next line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const long lost = writeOne(2, std::string(300, 'x'));
    setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(lost, 1);
    // The partial line was removed, leaving exactly the first line.
    EXPECT_EQ(content(), first);
    EXPECT_NE(errors.str().find("cannot write to the events file"), std::string::npos) << errors.str();

    ASSERT_EQ(writeOne(3, "李娜"), 0);
    const std::string after = content();
    EXPECT_EQ(after.substr(0, first.size()), first);
    // Two newlines mean the third event began a line of its own.
    EXPECT_EQ(count(after, "\n"), 2u);
    EXPECT_NE(after.find("\"frame\": 3}\n", first.size()), std::string::npos) << after;
}

TEST_F(EventLogFiles, ReaderThatStopsReadingHoldsUpNothing)
{
    const std::string path = dir + "/events.fifo";
    const int reader = fifoWithReader(path);
    fillPipe(path);
    std::ostringstream errors;
    // More events than the queue holds, so the queue must overflow.
    const long sent = EventLog::QUEUE_LIMIT + 50;
    {
        EventLog events(path, errors, never);
        // Each call returns at once although nothing can be written.
        for (long frame = 1; frame <= sent; frame++)
            events.confirmed("京A12345", false, "", frame);
        // Every event sent, queued ones included, is counted as not delivered.
        EXPECT_EQ(events.close(), sent);
    }
    EXPECT_EQ(count(errors.str(), "does not keep up"), 1u) << errors.str();
    EXPECT_NE(errors.str().find(std::to_string(sent) + " events were not delivered to the events file " + path),
              std::string::npos)
        << errors.str();
    close(reader);
}

TEST_F(EventLogFiles, EventsWaitForAReaderThatResumes)
{
    const std::string path = dir + "/events.fifo";
    const int reader = fifoWithReader(path);
    fillPipe(path);
    std::ostringstream errors;
    EventLog events(path, errors, never);
    for (long frame = 1; frame <= 10; frame++)
        events.confirmed("京A12345", false, "", frame);
    // The reader comes back and reads everything, the old content first.
    std::string received;
    std::thread drain([&received, reader] {
        // The read end is made blocking so the thread waits for data instead of stopping on an
        // empty pipe.
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
        char buffer[4096];
        // Reading stops once the tenth event has arrived, after the filler bytes that were written
        // first.
        while (received.find("\"frame\": 10}") == std::string::npos) {
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    drain.join();
    EXPECT_EQ(events.close(), 0);
    EXPECT_EQ(count(received, "\"plate\": \"京A12345\""), 10u);
    EXPECT_EQ(errors.str(), "");
    close(reader);
}

TEST_F(EventLogFiles, ReaderGoneIsReportedOnceWithTheReason)
{
    // With SIGPIPE ignored, writing to a FIFO whose reader is gone fails with EPIPE instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);  // as the monitor does: the write fails with EPIPE
    const std::string path = dir + "/events.fifo";
    const int reader = fifoWithReader(path);
    std::ostringstream errors;
    EventLog events(path, errors, never);
    // The reader goes away before any event is written.
    close(reader);
    for (long frame = 1; frame <= 3; frame++)
        events.confirmed("京A12345", false, "", frame);
    EXPECT_EQ(events.close(), 3);
    EXPECT_EQ(count(errors.str(), "cannot write to the events file " + path + ": Broken pipe"), 1u)
        << errors.str();
    EXPECT_NE(errors.str().find("3 events were not delivered"), std::string::npos) << errors.str();
}

TEST_F(EventLogFiles, FifoWithoutReaderIsWaitedForUntilStopped)
{
    const std::string path = dir + "/events.fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::ostringstream errors;
    int asked = 0;
    // The stop callback answers true on its third call, which ends the wait for a reader.
    EventLog events(path, errors, [&asked] { return ++asked == 3; });
    events.confirmed("京A12345", false, "", 1);
    // No event is counted as lost here, even though none reached a reader.
    EXPECT_EQ(events.close(), 0);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(count(errors.str(), "waiting for a reader of the events FIFO " + path), 1u) << errors.str();
}

}  // namespace
