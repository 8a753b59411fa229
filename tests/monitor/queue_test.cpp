// The frame queue and the reader thread, with real threads and a real
// recording.
#include "imageBuffer.h"
#include "reader.h"
#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The queue's size rules and its two policies for a full queue. The second constructor argument
// chooses the policy: true makes add refuse an item at once, and false makes add block until there
// is room.
TEST(Queue, CapacityAndDropPolicy)
{
    // A capacity of zero is rejected with std::invalid_argument, so every queue that exists holds
    // at least one item.
    EXPECT_THROW((ConsumerProducerQueue<int>(0, true)), std::invalid_argument);

    ConsumerProducerQueue<int> dropping(1, true);
    EXPECT_TRUE(dropping.isEmpty());
    EXPECT_FALSE(dropping.isFull());
    EXPECT_TRUE(dropping.add(1));
    EXPECT_TRUE(dropping.isFull());
    EXPECT_FALSE(dropping.isEmpty());
    // add reports the refusal only through its false return. The item already held stays, so
    // length is still 1.
    EXPECT_FALSE(dropping.add(2));  // refused at once
    EXPECT_EQ(dropping.length(), 1);
    int item = 0;
    dropping.consume(item);
    EXPECT_EQ(item, 1);  // the earlier item, not the refused one
    EXPECT_FALSE(dropping.isFull());
    EXPECT_TRUE(dropping.isEmpty());
    // On an empty queue, consumeFor gives up and returns false once 10 ms pass, where consume
    // would block.
    EXPECT_FALSE(dropping.consumeFor(item, 10ms));

    // The three adds fit the capacity of 3 exactly, so none of them blocks. consume then returns
    // the items first in, first out.
    ConsumerProducerQueue<int> fifo(3, false);
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(fifo.add(i));
    for (int i = 1; i <= 3; i++) {
        fifo.consume(item);
        EXPECT_EQ(item, i);
    }
    fifo.add(7);
    // clear discards the pending 7 without a consume.
    fifo.clear();
    EXPECT_TRUE(fifo.isEmpty());
}

TEST(Queue, ReplaceKeepsTheNewestItems)
{
    ConsumerProducerQueue<int> one(1, true);
    // replace returns how many items it pushed out to make room: 0 while a slot is free, 1 once
    // the single slot is taken. Only the newest item, 3, remains.
    EXPECT_EQ(one.replace(1), 0);
    EXPECT_EQ(one.replace(2), 1);
    EXPECT_EQ(one.replace(3), 1);
    int item = 0;
    one.consume(item);
    EXPECT_EQ(item, 3);
    EXPECT_TRUE(one.isEmpty());

    ConsumerProducerQueue<int> two(2, true);
    // With capacity 2: 1 and 2 fill the queue, 3 evicts 1, 4 evicts 2, and 5 evicts 3. That leaves
    // 4 then 5, still in arrival order.
    for (int i = 1; i <= 5; i++)
        two.replace(i);
    two.consume(item);
    EXPECT_EQ(item, 4);
    two.consume(item);
    EXPECT_EQ(item, 5);
}

TEST(Queue, ConsumeWaitsForAnItem)
{
    ConsumerProducerQueue<int> queue(1, true);
    std::thread producer([&queue] {
        // The delay makes the consumer reach consume first, so the test shows consume blocking
        // until the add arrives.
        std::this_thread::sleep_for(50ms);
        queue.add(42);
    });
    int item = 0;
    queue.consume(item);
    EXPECT_EQ(item, 42);
    producer.join();
}

TEST(Queue, BlockingAddWaitsForRoom)
{
    ConsumerProducerQueue<int> queue(1, false);
    queue.add(1);
    std::atomic<bool> added{false};
    std::thread producer([&] {
        // The queue is full and does not drop, so this add blocks until the main thread consumes;
        // only then does it return true.
        EXPECT_TRUE(queue.add(2));
        added = true;
    });
    std::this_thread::sleep_for(50ms);
    // Still false after 50 ms, which shows the add had not returned while there was no room.
    EXPECT_FALSE(added);
    int item = 0;
    queue.consume(item);
    EXPECT_EQ(item, 1);
    // After the join, 2 is certainly in the queue, so the second consume takes it without waiting.
    producer.join();
    EXPECT_TRUE(added);
    queue.consume(item);
    EXPECT_EQ(item, 2);
}

TEST(Queue, ProducerThreadDeliversEveryItemInOrder)
{
    // The monitor's pattern: one slot, refusing when full, the producer
    // waiting for room before it makes the next item; a slow consumer.
    const int count = 300;
    ConsumerProducerQueue<cv::Mat> queue(1, true);
    std::atomic<int> refused{0};
    std::thread producer([&] {
        for (int i = 0; i < count; i++) {
            // waitForRoom returns false whenever 10 ms pass with the queue still full, and the
            // loop retries. This thread is the only producer, so the slot it waited for is still
            // free at the add, and refused must stay 0.
            while (!queue.waitForRoom(10ms)) {
            }
            // Each 1×1 32-bit matrix carries its own index, so the consumer can check the order
            // with at<int>.
            cv::Mat item(1, 1, CV_32S, cv::Scalar(i));
            if (!queue.add(std::move(item)))
                refused++;
        }
    });
    for (int i = 0; i < count; i++) {
        cv::Mat item;
        queue.consume(item);
        ASSERT_EQ(item.at<int>(0, 0), i);
        // The pauses keep the consumer the slower side, so the producer really has to wait for
        // room.
        if (i % 50 == 0)
            std::this_thread::sleep_for(5ms);
    }
    producer.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(queue.isEmpty());
}

class Recording : public ::testing::Test {
protected:
    // Frame i is written as a uniform grey level of 10 * i, giving 0 to 230 for 24 frames, all
    // within 8-bit range.
    static constexpr int FRAMES = 24;

    void SetUp() override
    {
        path = folder / "recording.avi";
        // The writer uses 25 frames per second, which is the rate the reader test expects in
        // framesPerSecond.
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < FRAMES; i++)
            writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(levelOf(i))));
    }
    static int levelOf(int frame) { return 10 * frame; }
    // The rounding tolerates compression error below 5 grey levels. For example, a mean of 118.7
    // gives 11.87 + 0.5, which truncates to frame 12.
    static int frameOf(const cv::Mat& image) { return static_cast<int>(cv::mean(image)[0] / 10.0 + 0.5); }

    TemporaryFolder folder;  // this test's own: runs at the same time do not share the file
    std::string path;
};

TEST_F(Recording, ReaderDeliversEveryFrameThenTheEndMarker)
{
    ConsumerProducerQueue<CapturedFrame> queue(1, true);
    ReaderSignals signals;
    // readRecording runs on its own thread and feeds the one-slot queue. It ends the recording
    // with an end marker, and the loop stops on that marker.
    std::thread reader(readRecording, path, std::ref(queue), std::ref(signals));
    std::vector<cv::Mat> frames;
    for (;;) {
        CapturedFrame frame;
        queue.consume(frame);
        if (frame.isEndMarker())
            break;
        // Frame numbers start at 1, so the k-th frame delivered (counting from 0) carries k + 1.
        EXPECT_EQ(frame.number, static_cast<long>(frames.size()) + 1);
        frames.push_back(frame.image);
        std::this_thread::sleep_for(3ms);  // slower than decoding
    }
    reader.join();
    EXPECT_FALSE(signals.openFailed);
    EXPECT_DOUBLE_EQ(signals.framesPerSecond, 25.0);
    ASSERT_EQ(static_cast<int>(frames.size()), FRAMES);
    for (int i = 0; i < FRAMES; i++)
        EXPECT_EQ(frameOf(frames[i]), i);
    // Every frame has its own pixels: later decoding did not overwrite them.
    EXPECT_NE(frames[0].data, frames[1].data);
    EXPECT_TRUE(queue.isEmpty());
    // The counters must agree with what was consumed: every frame decoded, none undecodable, none
    // dropped.
    EXPECT_EQ(signals.decoded, FRAMES);
    EXPECT_EQ(signals.undecodable, 0);
    EXPECT_EQ(signals.dropped, 0);
}

TEST_F(Recording, MissingRecordingIsReported)
{
    ConsumerProducerQueue<CapturedFrame> queue(1, true);
    ReaderSignals signals;
    // The appended suffix names a file that does not exist in the test's fresh folder.
    std::thread reader(readRecording, path + ".missing", std::ref(queue), std::ref(signals));
    // The frame starts non-empty, so isEndMarker afterwards proves that consume replaced it with
    // the reader's end marker.
    CapturedFrame frame{cv::Mat(1, 1, CV_8U), {}, 0};
    queue.consume(frame);
    reader.join();
    EXPECT_TRUE(frame.isEndMarker());
    EXPECT_TRUE(signals.openFailed);
}

TEST_F(Recording, ReaderStopsWhenAsked)
{
    // Nobody consumes: the reader waits for room until it is told to stop.
    ConsumerProducerQueue<CapturedFrame> queue(1, true);
    ReaderSignals signals;
    std::thread reader(readRecording, path, std::ref(queue), std::ref(signals));
    // The deadline bounds the wait if the queue never fills. filled is asserted only after the
    // join, because an assertion that returned while the thread was still joinable would terminate
    // the program.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!queue.isFull() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const bool filled = queue.isFull();
    std::this_thread::sleep_for(50ms);  // the reader now waits for room
    signals.stopRequested = true;
    reader.join();
    ASSERT_TRUE(filled);
    CapturedFrame frame;
    queue.consume(frame);
    // Only the first frame got in, since the reader waited for room from then on, so the frame
    // held has level 0.
    EXPECT_EQ(frameOf(frame.image), 0);
    EXPECT_TRUE(queue.isEmpty());
}

// Overwrites the JPEG data of the given frames of an MJPG recording, so that
// they can no longer be decoded while the container still lists them.
void corruptFrames(const std::string& path, const std::vector<int>& frames)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::vector<size_t> starts;
    // Every offset where the three-byte pattern occurs is taken, in file order, as the start of a
    // frame's data, so starts[f] belongs to frame f.
    for (size_t i = 0; i + 3 <= bytes.size(); i++) {
        if (bytes.compare(i, 3, "\xFF\xD8\xFF") == 0)
            starts.push_back(i);
    }
    for (int f : frames) {
        ASSERT_LT(static_cast<size_t>(f), starts.size());
        // Zeroes from frame f's start to 8 bytes before the next start. For the last frame it
        // zeroes to 64 bytes before the end of the file. The file keeps its length either way.
        const size_t end = static_cast<size_t>(f) + 1 < starts.size() ? starts[f + 1] - 8 : bytes.size() - 64;
        std::fill(bytes.begin() + starts[f], bytes.begin() + end, '\0');
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(Recording, ReaderReadsPastFramesThatCannotBeDecoded)
{
    struct Case {
        const char* name;
        std::vector<int> corrupt;
    };
    const Case cases[] = {
        {"three in the middle", {10, 11, 12}},
        {"the first", {0}},
        {"the last two", {FRAMES - 2, FRAMES - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp rewrites a clean recording at the same path, so each case corrupts only its own
        // frames instead of adding to the previous case's.
        SetUp();
        corruptFrames(path, c.corrupt);
        ConsumerProducerQueue<CapturedFrame> queue(1, true);
        ReaderSignals signals;
        std::thread reader(readRecording, path, std::ref(queue), std::ref(signals));
        std::vector<int> levels;
        std::vector<long> numbers;
        for (;;) {
            CapturedFrame frame;
            queue.consume(frame);
            if (frame.isEndMarker())
                break;
            levels.push_back(frameOf(frame.image));
            numbers.push_back(frame.number);
        }
        reader.join();
        std::vector<int> expected;
        for (int i = 0; i < FRAMES; i++) {
            // The expected frames are the indexes that were not corrupted, in order. For {10, 11,
            // 12} these are 0 to 9 and 13 to 23, which makes 21 frames.
            if (std::find(c.corrupt.begin(), c.corrupt.end(), i) == c.corrupt.end())
                expected.push_back(i);
        }
        EXPECT_EQ(levels, expected);
        // A frame keeps its place in the recording: number = index + 1.
        for (size_t k = 0; k < numbers.size(); k++)
            EXPECT_EQ(numbers[k], expected[k] + 1);
        // Each corrupted frame counts as undecodable and is skipped; it never ends the reading
        // early.
        EXPECT_EQ(signals.undecodable, static_cast<long>(c.corrupt.size()));
        EXPECT_EQ(signals.decoded, static_cast<long>(expected.size()));
        EXPECT_FALSE(signals.openFailed);
    }
}

TEST(VideoSource, KindFromTheText)
{
    struct Case {
        const char* text;
        SourceKind kind;
        int cameraIndex;
    };
    // A text of digits only becomes a camera index. /dev/video followed by a number is a camera
    // without an index (-1). A URL scheme other than file gives a stream. Everything else,
    // including a bare /dev/video, is a file.
    const Case cases[] = {
        {"gate.avi", SourceKind::File, -1},
        {"/srv/gate/2026-12-14.mp4", SourceKind::File, -1},
        {"recordings/0", SourceKind::File, -1},
        {"file:///srv/gate.avi", SourceKind::File, -1},
        {"0", SourceKind::Camera, 0},
        {"12", SourceKind::Camera, 12},
        {"/dev/video2", SourceKind::Camera, -1},
        {"/dev/video", SourceKind::File, -1},
        {"rtsp://10.0.0.5:554/stream1", SourceKind::Stream, -1},
        {"http://camera.local/mjpg/video.mjpg", SourceKind::Stream, -1},
        {"tcp://127.0.0.1:5000", SourceKind::Stream, -1},
        {"udp://@:5000", SourceKind::Stream, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VideoSource source = parseVideoSource(c.text);
        EXPECT_EQ(source.kind, c.kind);
        EXPECT_EQ(source.cameraIndex, c.cameraIndex);
        EXPECT_EQ(source.location, c.text);
        // location keeps the text exactly as given, and isLive is true for cameras and streams.
        EXPECT_EQ(source.isLive(), c.kind != SourceKind::File);
    }
}

TEST(VideoSource, ExistingFileNamedLikeACameraIsAFile)
{
    char pattern[] = "/tmp/video_source_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // Working in the fresh folder makes the bare names below resolve to the files written there.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    for (const char* name : {"0", "12", "2024"})
        std::ofstream(name) << "recording";
    for (const char* name : {"0", "12", "2024"}) {
        EXPECT_EQ(parseVideoSource(name).kind, SourceKind::File) << name;
        EXPECT_EQ(parseVideoSource(name).cameraIndex, -1) << name;
    }
    // No file named 3 exists, so a digit-only name falls back to a camera.
    EXPECT_EQ(parseVideoSource("3").kind, SourceKind::Camera);  // no such file
    EXPECT_EQ(chdir(previous), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(VideoSource, ReconnectDelayGrowsToItsCapAndStartsOverAfterSuccess)
{
    ReconnectDelay delay;
    std::vector<long> waits;
    for (int i = 0; i < 8; i++)
        waits.push_back(static_cast<long>(delay.next().count()));
    // Doubling from 250 ms and capped at 4000 ms: 250, 500, 1000, 2000, then 4000 for every later
    // wait.
    EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 4000, 4000, 4000}));
    delay.reset();
    EXPECT_EQ(delay.next().count(), 250);
}

TEST(VideoSource, ReconnectDelayStartsOverOnlyAfterFramesFlowed)
{
    ReconnectDelay delay;
    EXPECT_EQ(delay.next().count(), 250);
    // Connections that drop before frames flowed for a while keep backing off.
    delay.connectionEnded(0ms);
    EXPECT_EQ(delay.next().count(), 500);
    // A connection shorter than STEADY, even by 1 ms, keeps the growth. A connection of exactly
    // STEADY is enough to start over at 250.
    delay.connectionEnded(ReconnectDelay::STEADY - 1ms);
    EXPECT_EQ(delay.next().count(), 1000);
    delay.connectionEnded(ReconnectDelay::STEADY);
    EXPECT_EQ(delay.next().count(), 250);
}

// A loopback port that refuses connections for as long as it lives: bound,
// so that nothing else can take it, but not listening.
class RefusingPort {
public:
    RefusingPort()
    {
        socketFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // sin_port is zero from the value-initialisation, so bind takes a free port chosen by the
        // system, and getsockname reads its number back.
        if (socketFd < 0 || bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        number = ntohs(address.sin_port);
    }
    // Closing the socket releases the port.
    ~RefusingPort() { close(socketFd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int number = 0;

private:
    int socketFd = -1;
};

// A stream that one thread writes and another reads while it is written.
class SharedText : public std::streambuf {
public:
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }

protected:
    int_type overflow(int_type c) override
    {
        // No put area is ever set in this class, so every character written arrives here or in
        // xsputn, both under the mutex.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(traits_type::to_char_type(c));
        }
        // not_eof gives a value other than eof even when c is eof, so the stream never sees a
        // failed write.
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        written.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    mutable std::mutex mutex;
    std::string written;
};

TEST(LiveReader, UnreachableStreamIsRetriedWithMessagesUntilStopped)
{
    // Every attempt fails at once; the second wait is said after the first
    // two attempts, some 0.25 s in.
    const RefusingPort port;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port.number);
    // A tcp URL makes the source a stream, so readLive retries it instead of ending.
    const VideoSource source = parseVideoSource(url);
    ConsumerProducerQueue<CapturedFrame> queue(1, true);
    ReaderSignals signals;
    SharedText written;
    std::ostream errors(&written);
    std::thread reader(readLive, source, std::ref(queue), std::ref(signals), std::ref(errors));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The loop waits, for at most 60 s, until the second wait has been announced.
    while (written.text().find("trying again in 0.5 s") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Stopping ends the retries, so the join returns.
    signals.stopRequested = true;
    reader.join();
    const std::string text = written.text();
    // The first failure announces 0.25 s, the first step of the reconnect delay.
    EXPECT_NE(text.find("cannot open " + url + "; trying again in 0.25 s"), std::string::npos) << text;
    EXPECT_NE(text.find("trying again in 0.5 s"), std::string::npos) << text;
    EXPECT_TRUE(queue.isEmpty());
    // Nothing was decoded or queued from a port that never accepted a connection.
    EXPECT_EQ(signals.decoded, 0);
}

}  // namespace
