#include "journalLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

JournalLock::JournalLock(const std::string& path)
{
    if (path.empty())
        return;
    // Created as SQLite would create it: an empty file is an empty database.
    // The lock is flock's, apart from the record locks SQLite takes, so the
    // monitor's own connections and any reader are not held up by it.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        close(fd);
        fd = -1;
        if (held)
            throw std::runtime_error("the journal " + path +
                                     " is written by another monitor; each gate needs a journal of its own (LPR_DB)");
    }
}

JournalLock::~JournalLock()
{
    if (fd >= 0)
        close(fd);
}
