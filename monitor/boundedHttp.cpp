#include "boundedHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// How often a connection waiting for its next request looks whether the
// server is stopping.
const int STOP_CHECK_MS = 100;

// Set while the listener's thread runs a connection that no thread or
// waiting place is left for: the server only says so and closes it.
thread_local bool answerBusy = false;

const char BUSY_ANSWER[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Waits up to the timeout for `events` on the socket.
bool waitFor(socket_t sock, short events, time_t sec, time_t usec)
{
    pollfd watched{sock, events, 0};
    const int ms = static_cast<int>(sec * 1000 + usec / 1000);
    int ready;
    do
        ready = poll(&watched, 1, ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void describeAddress(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// One request's reading and its response's writing on a connection, as the
// library's own socket stream does them, except that it hands out at most
// BoundedServer::MAX_REQUEST_BYTES: past them it reads as a broken
// connection. The library then answers 400 or 413 and would read the rest as
// the next request, so such a connection is closed after that answer.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(socket_t sock, time_t readSec, time_t readUsec, time_t writeSec, time_t writeUsec)
        : sock(sock), readSec(readSec), readUsec(readUsec), writeSec(writeSec), writeUsec(writeUsec)
    {
    }

    bool is_readable() const override { return waitFor(sock, POLLIN, readSec, readUsec); }

    bool is_writable() const override { return waitFor(sock, POLLOUT, writeSec, writeUsec) && peerConnected(); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (begin == end) {
            if (budget == 0 || !is_readable())
                return -1;
            ssize_t got;
            do
                got = recv(sock, buffer, std::min(sizeof buffer, budget), 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                return got;
            begin = 0;
            end = static_cast<size_t>(got);
            budget -= end;
        }
        const size_t given = std::min(size, end - begin);
        std::memcpy(ptr, buffer + begin, given);
        begin += given;
        return static_cast<ssize_t>(given);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t sent;
        do
            sent = send(sock, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            describeAddress(address, ip, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            describeAddress(address, ip, port);
    }

    socket_t socket() const override { return sock; }

    // Whether the request took all it may: what follows on the connection
    // is no request of its own.
    bool exhausted() const { return budget == 0; }

private:
    // False once the client has closed its end (a stream viewer gone).
    bool peerConnected() const
    {
        if (!waitFor(sock, POLLIN, 0, 0))
            return true;
        char next;
        return recv(sock, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    const socket_t sock;
    const time_t readSec, readUsec, writeSec, writeUsec;
    size_t budget = BoundedServer::MAX_REQUEST_BYTES;
    char buffer[4096];
    size_t begin = 0, end = 0;
};

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock)
{
    if (answerBusy) {
        // Never waits: a client that takes nothing gets nothing.
        send(sock, BUSY_ANSWER, sizeof BUSY_ANSWER - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return false;
    }
    // Waits up to the keep-alive time for the connection's next request,
    // giving up as soon as the server stops.
    const auto nextRequestComes = [this, sock] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        while (svr_sock_ != INVALID_SOCKET) {
            pollfd watched{sock, POLLIN, 0};
            const int ready = poll(&watched, 1, STOP_CHECK_MS);
            if (ready > 0)
                return true;
            if ((ready < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
                return false;
        }
        return false;
    };
    // Several byte ranges are answered with the whole content: the library
    // would build every part in memory, one copy per range asked for.
    const auto oneRangeAtMost = [](httplib::Request& req) {
        if (req.ranges.size() > 1)
            req.ranges.clear();
    };
    bool served = false;
    for (size_t left = keep_alive_max_count_; left > 0 && nextRequestComes(); --left) {
        BoundedStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
        bool clientClosed = false;
        served = process_request(stream, left == 1, clientClosed, oneRangeAtMost);
        if (!served || clientClosed || stream.exhausted())
            break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return served;
}

BoundedThreadPool::BoundedThreadPool(size_t threadCount, size_t maxWaiting) : maxWaiting(maxWaiting)
{
    for (size_t i = 0; i < threadCount; ++i)
        threads.emplace_back([this] { work(); });
}

BoundedThreadPool::~BoundedThreadPool()
{
    shutdown();
}

void BoundedThreadPool::enqueue(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (jobs.size() < maxWaiting) {
            jobs.push_back(std::move(job));
            jobWaiting.notify_one();
            return;
        }
    }
    answerBusy = true;
    job();
    answerBusy = false;
}

void BoundedThreadPool::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
    }
    jobWaiting.notify_all();
    for (std::thread& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
}

// Runs jobs until the pool closes and none is left.
void BoundedThreadPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            jobWaiting.wait(lock, [this] { return !jobs.empty() || closing; });
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}
