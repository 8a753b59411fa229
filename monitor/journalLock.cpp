#include "journalLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// The file at path, opened and locked; -1 when it cannot be opened. Throws
// when another process holds it.
int lockedFile(const std::string& path)
{
    // Created as SQLite would create it: an empty file is an empty database.
    // The lock is flock's, apart from the record locks SQLite takes, so the
    // monitor's own connections and any reader are not held up by it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        if (held)
            throw std::runtime_error("the journal " + path +
                                     " is written by another monitor; each gate needs a journal of its own (LPR_DB)");
        return -1;
    }
    return fd;
}

}  // namespace

JournalLock::JournalLock(const std::string& path) : path(path)
{
    if (!path.empty())
        fd = lockedFile(path);
}

JournalLock::~JournalLock()
{
    if (fd >= 0)
        close(fd);
}

void JournalLock::follow()
{
    if (path.empty())
        return;
    struct stat held, named;
    if (fd >= 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        return;
    const int replacement = lockedFile(path);
    if (replacement < 0)
        return;
    if (fd >= 0)
        close(fd);
    fd = replacement;
}
