// A bounded, blocking queue between one producer and one consumer thread.
// The monitor passes decoded frames through it; items are cv::Mat headers,
// so pushing and taking share the pixels instead of copying them.
#ifndef MONITOR_IMAGEBUFFER_H
#define MONITOR_IMAGEBUFFER_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <utility>

template <typename T>
class ConsumerProducerQueue {
public:
    // mxsz: capacity (at least 1). dropFrame: refuse an item when full
    // instead of waiting for room.
    ConsumerProducerQueue(int mxsz, bool dropFrame) : maxSize(mxsz), dropFrame(dropFrame)
    {
        if (mxsz < 1)
            throw std::invalid_argument("ConsumerProducerQueue: capacity must be at least 1");
    }

    // Queues the item at the back. Returns false when the queue is full and
    // refuses items; otherwise waits for room and returns true.
    bool add(T request)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (dropFrame && fullLocked())
            return false;
        cond.wait(lock, [this] { return !fullLocked(); });
        cpq.push(std::move(request));
        cond.notify_all();
        return true;
    }

    // Queues the item at the back at once, discarding the oldest items while
    // the queue is full. Returns how many were discarded. A live source uses
    // it so that the consumer always finds the newest frame.
    int replace(T request)
    {
        std::unique_lock<std::mutex> lock(mutex);
        int discarded = 0;
        while (fullLocked()) {
            cpq.pop();
            discarded++;
        }
        cpq.push(std::move(request));
        cond.notify_all();
        return discarded;
    }

    // Waits for an item and moves the oldest one into request.
    void consume(T& request)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [this] { return !cpq.empty(); });
        takeFrontLocked(request);
    }

    // As consume, but gives up after timeout; true when request was filled.
    // Lets the consumer attend to other things (a window, its keys) while
    // nothing arrives.
    template <class Rep, class Period>
    bool consumeFor(T& request, std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cond.wait_for(lock, timeout, [this] { return !cpq.empty(); }))
            return false;
        takeFrontLocked(request);
        return true;
    }

    // Waits until the queue has room, at most timeout; true when it has.
    // A producer that tests for room before it makes an item waits here
    // instead of spinning on isFull.
    template <class Rep, class Period>
    bool waitForRoom(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [this] { return !fullLocked(); });
    }

    // The fill-level tests take the lock themselves, so either thread may
    // call them while the other pushes or pops; the answer is a snapshot.
    bool isFull() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fullLocked();
    }

    bool isEmpty() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return cpq.empty();
    }

    int length() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(cpq.size());
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!cpq.empty())
            cpq.pop();
        cond.notify_all();
    }

private:
    // Callers hold the lock.
    bool fullLocked() const { return static_cast<int>(cpq.size()) >= maxSize; }

    void takeFrontLocked(T& request)
    {
        request = std::move(cpq.front());
        cpq.pop();
        cond.notify_all();
    }

    std::condition_variable cond;
    mutable std::mutex mutex;
    std::queue<T, std::deque<T>> cpq;
    int maxSize;
    bool dropFrame;
};

#endif
