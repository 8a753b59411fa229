// The HTTP library's server with bounds on what a client can make it hold:
// the library reads a request's lines whole before it compares them with its
// limits, queues accepted connections without end, and builds a response to
// any number of byte ranges in memory. Clients that have not yet shown a
// token reach all three.
#ifndef MONITOR_BOUNDEDHTTP_H
#define MONITOR_BOUNDEDHTTP_H

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A server whose connections are read through a stream that hands out at
// most MAX_REQUEST_BYTES per request (its lines, headers and body together:
// the library then sees the end of the stream, and the connection is closed
// after its answer), and
// whose requests for several byte ranges get the whole content instead.
class BoundedServer : public httplib::Server {
public:
    static constexpr size_t MAX_REQUEST_BYTES = 32 * 1024;

private:
    bool process_and_close_socket(socket_t sock) override;
};

// A fixed set of threads serving connections, with at most `maxWaiting`
// accepted connections waiting for one. A connection beyond them is
// answered at once, on the listener's thread, with "503 Service
// Unavailable" and closed (when the job is a BoundedServer's), so idle
// clients cannot hold more descriptors than that.
class BoundedThreadPool : public httplib::TaskQueue {
public:
    BoundedThreadPool(size_t threads, size_t maxWaiting);
    ~BoundedThreadPool() override;

    void enqueue(std::function<void()> job) override;
    void shutdown() override;

private:
    void work();

    const size_t maxWaiting;
    std::mutex mutex;
    std::condition_variable jobWaiting;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
    std::vector<std::thread> threads;
};

#endif
