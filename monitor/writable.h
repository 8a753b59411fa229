// Output files are checked at start-up, not after a long run.
#ifndef MONITOR_WRITABLE_H
#define MONITOR_WRITABLE_H

#include <string>

// Throws std::runtime_error naming what (for example "the report") and path
// when path cannot be created or written. An existing file is left as it
// is; a file created for the test is removed again.
void requireWritable(const std::string& path, const std::string& what);

#endif
