// Preloaded into the monitor by mqtt_test.py. The Nth MQTT PUBLISH packet
// written to a socket (FAIL_PUBLISH_AT=N) meets a connection that has just
// gone, as when the broker stops in the middle of a write: the socket is
// shut down and the write fails with EPIPE. Every other write is passed on.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

// The packet type is the high half of an MQTT packet's first byte.
const unsigned char PUBLISH_TYPE = 0x30;

std::atomic<int> publishes{0};

bool isSocket(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write realWrite = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const char* failAt = std::getenv("FAIL_PUBLISH_AT");
    if (failAt && count > 0 && (static_cast<const unsigned char*>(buffer)[0] & 0xF0) == PUBLISH_TYPE &&
        isSocket(fd) && ++publishes == std::atoi(failAt)) {
        shutdown(fd, SHUT_RDWR);
        errno = EPIPE;
        return -1;
    }
    return realWrite(fd, buffer, count);
}
