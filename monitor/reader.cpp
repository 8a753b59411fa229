#include "reader.h"

#include "repeatedMessages.h"

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

ConsumerProducerQueue<CapturedFrame>* imageBuufer = new ConsumerProducerQueue<CapturedFrame>(1, true);
VideoSource videoSource = parseVideoSource(DEFAULT_VIDEO_SOURCE);
ReaderSignals readerSignals;

namespace {

// How long one wait lasts before the stop request is looked at again.
constexpr std::chrono::milliseconds STOP_POLL(20);

// One box of an ISO base media file (MP4, QuickTime): its type, where its
// content starts and where it ends.
struct IsoBox {
    std::string type;
    std::streamoff content = 0;
    std::streamoff end = 0;
};

// The box at offset, which must end by fileEnd; nothing for a damaged one.
std::optional<IsoBox> readIsoBox(std::ifstream& file, std::streamoff offset, std::streamoff fileEnd)
{
    unsigned char header[16];
    file.clear();
    if (offset + 8 > fileEnd || !file.seekg(offset) || !file.read(reinterpret_cast<char*>(header), 8))
        return std::nullopt;
    const auto bigEndian = [&header](int from, int bytes) {
        std::uint64_t value = 0;
        for (int i = from; i < from + bytes; ++i)
            value = value << 8 | header[i];
        return value;
    };
    IsoBox box;
    box.type.assign(reinterpret_cast<const char*>(header) + 4, 4);
    std::uint64_t size = bigEndian(0, 4);
    box.content = offset + 8;
    if (size == 1) {  // a 64-bit size follows
        if (!file.read(reinterpret_cast<char*>(header) + 8, 8))
            return std::nullopt;
        size = bigEndian(8, 8);
        box.content = offset + 16;
    }
    if (size == 0)  // up to the end of the file
        size = static_cast<std::uint64_t>(fileEnd - offset);
    if (size < static_cast<std::uint64_t>(box.content - offset) || size > static_cast<std::uint64_t>(fileEnd - offset))
        return std::nullopt;
    box.end = offset + static_cast<std::streamoff>(size);
    return box;
}

// Whether an ISO base media file lists its frames in its movie box: it has
// one, and it is not fragmented (a fragmented file, as cameras write, says
// so with an 'mvex' box in it and brings its frames in fragments).
bool isoMovieListsFrames(std::ifstream& file, std::streamoff fileEnd)
{
    const int MAX_BOXES = 10000;  // a damaged file must not keep us here
    std::streamoff offset = 0;
    for (int i = 0; i < MAX_BOXES; ++i) {
        const std::optional<IsoBox> box = readIsoBox(file, offset, fileEnd);
        if (!box)
            return false;
        if (box->type == "moov") {
            std::streamoff child = box->content;
            for (int j = 0; j < MAX_BOXES && child < box->end; ++j) {
                const std::optional<IsoBox> inner = readIsoBox(file, child, box->end);
                if (!inner)
                    return false;
                if (inner->type == "mvex")
                    return false;
                child = inner->end;
            }
            return true;
        }
        offset = box->end;
    }
    return false;
}

// Whether the recording's container lists its frames one by one (AVI's
// index, an unfragmented MP4's sample table), so that the image library's
// frame count is exact. For the others (Matroska, MPEG-TS, fragmented MP4,
// ...) the count is estimated from the container's duration, which an audio
// track running past the video stretches: a complete file would seem to end
// early. Told by the file's contents, not its name: a recording may be named
// anything.
bool containerCountsFrames(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    char head[12];
    if (!file.read(head, sizeof head) || !file.seekg(0, std::ios::end))
        return false;
    const std::streamoff fileEnd = file.tellg();
    const auto at = [&head](int offset, const char* tag) { return std::memcmp(head + offset, tag, 4) == 0; };
    if (at(0, "RIFF") && at(8, "AVI "))
        return true;
    // MP4 and QuickTime: a file type box first, or in older QuickTime files
    // one of the atoms that may come before it.
    for (const char* atom : {"ftyp", "moov", "mdat", "wide", "free", "skip"}) {
        if (at(4, atom))
            return isoMovieListsFrames(file, fileEnd);
    }
    return false;
}

// Waits until the queue has room; false when the main loop asked to stop.
bool waitForRoomOrStop(ConsumerProducerQueue<CapturedFrame>& queue, const ReaderSignals& signals)
{
    while (!queue.waitForRoom(STOP_POLL)) {
        if (signals.stopRequested)
            return false;
    }
    return !signals.stopRequested;
}

// Sleeps for delay unless a stop is requested first; false when it is.
bool sleepUnlessStopped(std::chrono::milliseconds delay, const ReaderSignals& signals)
{
    const auto until = MonitorClock::now() + delay;
    while (MonitorClock::now() < until) {
        if (signals.stopRequested)
            return false;
        std::this_thread::sleep_for(std::min(STOP_POLL, delay));
    }
    return !signals.stopRequested;
}

// The next frame of capture into a fresh buffer; empty when none could be decoded.
cv::Mat decodeNext(cv::VideoCapture& capture)
{
    cv::Mat frame;
    try {
        if (!capture.read(frame))
            frame.release();
    } catch (const cv::Exception&) {
        frame.release();
    }
    return frame;
}

double seconds(std::chrono::milliseconds delay)
{
    return std::chrono::duration<double>(delay).count();
}

// One message in one write, so that it does not interleave with the main
// thread's; identical ones at most once a minute.
void say(RepeatedMessages& messages, const std::string& what, const VideoSource& source,
         const std::string& after = "")
{
    messages.say("lpr_monitor: " + what + " " + source.name() + after);
}

std::string retryIn(std::chrono::milliseconds wait)
{
    std::ostringstream text;
    text << "; trying again in " << seconds(wait) << " s";
    return text.str();
}

}  // namespace

void readRecording(const std::string& path, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals)
{
    cv::VideoCapture capture;
    VideoSource file;
    file.location = path;
    if (!openVideoSource(capture, file)) {
        signals.openFailed = true;
    } else {
        signals.framesPerSecond = capture.get(cv::CAP_PROP_FPS);
        // Exact for indexed containers; for the others only a run of
        // failures ends the recording.
        const double count = containerCountsFrames(file.filePath()) ? capture.get(cv::CAP_PROP_FRAME_COUNT) : 0;
        const long containerFrames = std::isfinite(count) && count > 0 ? static_cast<long>(count) : 0;
        signals.expected = containerFrames;
        signals.endedEarly = false;
        signals.lastFrame = 0;
        long position = 0;
        long failuresInRow = 0;
        while (waitForRoomOrStop(queue, signals)) {
            const bool pastContainerEnd = containerFrames > 0 && position >= containerFrames;
            cv::Mat image = decodeNext(capture);
            position++;
            if (image.empty()) {
                if (pastContainerEnd) {
                    // A failed read takes one frame of the container, so the
                    // failures just before were its last frames: the file
                    // ends before the frames it lists.
                    signals.undecodable += failuresInRow;
                    signals.endedEarly = failuresInRow > 0;
                    break;
                }
                // Without a known end, a long run of failures is the end;
                // with one, reading goes on past the damage.
                if (++failuresInRow >= RECORDING_FAILURES_IN_A_ROW && containerFrames == 0)
                    break;
                continue;
            }
            // Failures followed by a good frame were frames, not the end.
            signals.undecodable += failuresInRow;
            failuresInRow = 0;
            signals.decoded++;
            signals.lastFrame = position;
            queue.add(CapturedFrame{std::move(image), MonitorClock::now(), position});
        }
    }
    if (waitForRoomOrStop(queue, signals))
        queue.add(CapturedFrame{});
}

void readLive(const VideoSource& source, ConsumerProducerQueue<CapturedFrame>& queue, ReaderSignals& signals,
              std::ostream& errors)
{
    ReconnectDelay delay;
    RepeatedMessages messages(errors);
    long number = 0;
    bool everOpened = false;
    while (!signals.stopRequested) {
        cv::VideoCapture capture;
        if (!openVideoSource(capture, source)) {
            const auto wait = delay.next();
            say(messages, "cannot open", source, retryIn(wait));
            if (!sleepUnlessStopped(wait, signals))
                break;
            continue;
        }
        say(messages, everOpened ? "reconnected to" : "reading", source);
        everOpened = true;
        signals.framesPerSecond = capture.get(cv::CAP_PROP_FPS);

        int failuresInRow = 0;
        MonitorClock::time_point firstFrame;
        MonitorClock::time_point lastFrame;
        while (!signals.stopRequested && failuresInRow < LIVE_FAILURES_IN_A_ROW) {
            cv::Mat image = decodeNext(capture);
            if (image.empty()) {
                failuresInRow++;
                continue;
            }
            failuresInRow = 0;
            lastFrame = MonitorClock::now();
            if (firstFrame == MonitorClock::time_point())
                firstFrame = lastFrame;
            signals.decoded++;
            signals.dropped += queue.replace(CapturedFrame{std::move(image), lastFrame, ++number});
        }
        if (signals.stopRequested)
            break;
        delay.connectionEnded(std::chrono::duration_cast<std::chrono::milliseconds>(lastFrame - firstFrame));
        const auto wait = delay.next();
        say(messages, "lost", source, retryIn(wait));
        if (!sleepUnlessStopped(wait, signals))
            break;
    }
}

void ReadFunc(int /*n*/)
{
    if (videoSource.isLive())
        readLive(videoSource, *imageBuufer, readerSignals, std::cerr);
    else
        readRecording(videoSource.location, *imageBuufer, readerSignals);
}
