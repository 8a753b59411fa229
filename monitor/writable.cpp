#include "writable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

void requireWritable(const std::string& path, const std::string& what)
{
    const bool existed = access(path.c_str(), F_OK) == 0;
    // O_NONBLOCK: a FIFO without a reader must not hold up the start.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && !(errno == ENXIO && existed))  // ENXIO: a FIFO nobody reads yet
        throw std::runtime_error("cannot write " + what + " " + path + ": " + std::strerror(errno));
    if (fd >= 0)
        close(fd);
    if (!existed)
        unlink(path.c_str());
}
