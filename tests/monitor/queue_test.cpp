// The frame queue and the reader thread, with real threads and a real
// recording.
#include "imageBuffer.h"
#include "reader.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Queue, CapacityAndDropPolicy)
{
    EXPECT_THROW((ConsumerProducerQueue<int>(0, true)), std::invalid_argument);

    ConsumerProducerQueue<int> dropping(1, true);
    EXPECT_TRUE(dropping.isEmpty());
    EXPECT_FALSE(dropping.isFull());
    EXPECT_TRUE(dropping.add(1));
    EXPECT_TRUE(dropping.isFull());
    EXPECT_FALSE(dropping.isEmpty());
    EXPECT_FALSE(dropping.add(2));  // refused at once
    EXPECT_EQ(dropping.length(), 1);
    int item = 0;
    dropping.consume(item);
    EXPECT_EQ(item, 1);  // the earlier item, not the refused one
    EXPECT_FALSE(dropping.isFull());
    EXPECT_TRUE(dropping.isEmpty());
    EXPECT_FALSE(dropping.consumeFor(item, 10ms));

    ConsumerProducerQueue<int> fifo(3, false);
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(fifo.add(i));
    for (int i = 1; i <= 3; i++) {
        fifo.consume(item);
        EXPECT_EQ(item, i);
    }
    fifo.add(7);
    fifo.clear();
    EXPECT_TRUE(fifo.isEmpty());
}

TEST(Queue, ConsumeWaitsForAnItem)
{
    ConsumerProducerQueue<int> queue(1, true);
    std::thread producer([&queue] {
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
        EXPECT_TRUE(queue.add(2));
        added = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(added);
    int item = 0;
    queue.consume(item);
    EXPECT_EQ(item, 1);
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
            while (!queue.waitForRoom(10ms)) {
            }
            cv::Mat item(1, 1, CV_32S, cv::Scalar(i));
            if (!queue.add(std::move(item)))
                refused++;
        }
    });
    for (int i = 0; i < count; i++) {
        cv::Mat item;
        queue.consume(item);
        ASSERT_EQ(item.at<int>(0, 0), i);
        if (i % 50 == 0)
            std::this_thread::sleep_for(5ms);
    }
    producer.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(queue.isEmpty());
}

class Recording : public ::testing::Test {
protected:
    static constexpr int FRAMES = 24;

    void SetUp() override
    {
        path = testing::TempDir() + "queue_test_recording.avi";
        cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < FRAMES; i++)
            writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(levelOf(i))));
    }
    void TearDown() override { std::remove(path.c_str()); }

    static int levelOf(int frame) { return 10 * frame; }
    static int frameOf(const cv::Mat& image) { return static_cast<int>(cv::mean(image)[0] / 10.0 + 0.5); }

    std::string path;
};

TEST_F(Recording, ReaderDeliversEveryFrameThenTheEndMarker)
{
    ConsumerProducerQueue<cv::Mat> queue(1, true);
    ReaderSignals signals;
    std::thread reader(readRecording, path, std::ref(queue), std::ref(signals));
    std::vector<cv::Mat> frames;
    for (;;) {
        cv::Mat frame;
        queue.consume(frame);
        if (frame.empty())
            break;
        frames.push_back(frame);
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
}

TEST_F(Recording, MissingRecordingIsReported)
{
    ConsumerProducerQueue<cv::Mat> queue(1, true);
    ReaderSignals signals;
    std::thread reader(readRecording, path + ".missing", std::ref(queue), std::ref(signals));
    cv::Mat frame(1, 1, CV_8U);
    queue.consume(frame);
    reader.join();
    EXPECT_TRUE(frame.empty());
    EXPECT_TRUE(signals.openFailed);
}

TEST_F(Recording, ReaderStopsWhenAsked)
{
    // Nobody consumes: the reader waits for room until it is told to stop.
    ConsumerProducerQueue<cv::Mat> queue(1, true);
    ReaderSignals signals;
    std::thread reader(readRecording, path, std::ref(queue), std::ref(signals));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!queue.isFull() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    const bool filled = queue.isFull();
    std::this_thread::sleep_for(50ms);  // the reader now waits for room
    signals.stopRequested = true;
    reader.join();
    ASSERT_TRUE(filled);
    cv::Mat frame;
    queue.consume(frame);
    EXPECT_EQ(frameOf(frame), 0);
    EXPECT_TRUE(queue.isEmpty());
}

}  // namespace
