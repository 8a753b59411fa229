#include "writable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

void requireRegularIfPresent(const std::string& path, const std::string& what)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw std::runtime_error("cannot use " + path + " as " + what + ": not a regular file");
}

void requireNoFifo(const std::string& path, const std::string& what)
{
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode))
        throw std::runtime_error("cannot use " + path + " as " + what + ": a FIFO, not a regular file");
}

void requireWritable(const std::string& path, const std::string& what)
{
    requireRegularIfPresent(path, what);
    // lstat: a link to a file not made yet is there too, and removing it
    // would send the output elsewhere.
    struct stat entry;
    const bool existed = lstat(path.c_str(), &entry) == 0;
    // O_NONBLOCK: should a FIFO appear after the test above, the open does not wait for its reader.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + what + " " + path + ": " + std::strerror(errno));
    close(fd);
    if (!existed)
        unlink(path.c_str());
}

void requireNotTheRecording(const std::string& path, const std::string& what, const std::string& recordingPath)
{
    struct stat written, read;
    if (path.empty() || stat(path.c_str(), &written) != 0 || stat(recordingPath.c_str(), &read) != 0)
        return;
    if (written.st_dev == read.st_dev && written.st_ino == read.st_ino)
        throw std::runtime_error("cannot write " + what + " " + path +
                                 ": it is the recording being read (LPR_VIDEO)");
}
