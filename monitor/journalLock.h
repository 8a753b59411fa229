// One monitor per journal.
#ifndef MONITOR_JOURNALLOCK_H
#define MONITOR_JOURNALLOCK_H

#include <string>

// Holds the journal at path for this process while it lives. Two monitors
// writing one journal would mix their gates' passages, and each would
// publish the other's as its own. Throws std::runtime_error when another
// process holds it. An empty path (no journal), or a file that cannot be
// opened yet (the monitor says why, and tries again, when it writes), is
// not held.
class JournalLock {
public:
    explicit JournalLock(const std::string& path);
    ~JournalLock();
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

private:
    int fd = -1;
};

#endif
