// Preloaded into the monitor by mqtt_test.py to bring about, at a chosen
// moment, what a network does at an unlucky one:
// - FAIL_PUBLISH_AT=N: the Nth MQTT PUBLISH packet written to a socket meets
//   a connection that has just gone, as when the broker stops in the middle
//   of a write: the socket is shut down and the write fails with EPIPE.
// - HANG_LOOKUP_OF=HOST: a name lookup of HOST never returns, as with a DNS
//   server that takes queries and never answers.
// Everything else is passed on.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The packet type is the high half of an MQTT packet's first byte.
const unsigned char PUBLISH_TYPE = 0x30;

std::atomic<int> publishes{0};

bool isSocket(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto realWrite = next<ssize_t (*)(int, const void*, size_t)>("write");
    const char* failAt = std::getenv("FAIL_PUBLISH_AT");
    if (failAt && count > 0 && (static_cast<const unsigned char*>(buffer)[0] & 0xF0) == PUBLISH_TYPE &&
        isSocket(fd) && ++publishes == std::atoi(failAt)) {
        shutdown(fd, SHUT_RDWR);
        errno = EPIPE;
        return -1;
    }
    return realWrite(fd, buffer, count);
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result)
{
    static const auto realGetaddrinfo =
        next<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    const char* hang = std::getenv("HANG_LOOKUP_OF");
    if (hang && node && std::strcmp(node, hang) == 0) {
        for (;;)
            sleep(60);
    }
    return realGetaddrinfo(node, service, hints, result);
}
