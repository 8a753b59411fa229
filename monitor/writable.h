// Files are checked at start-up, not after a long run. Where a regular file
// is meant, anything else (a FIFO, a device, a directory) is refused: a FIFO
// would block the monitor where no stop signal reaches.
#ifndef MONITOR_WRITABLE_H
#define MONITOR_WRITABLE_H

#include <string>
#include <utility>
#include <vector>

// Throws std::runtime_error naming what (for example "the report") and path
// when path cannot be created or written, or exists and is not a regular
// file. An existing file is left as it is; a file created for the test is
// removed again.
void requireWritable(const std::string& path, const std::string& what);

// Throws std::runtime_error naming what and path when path exists and is
// not a regular file. A missing path passes.
void requireRegularIfPresent(const std::string& path, const std::string& what);

// Throws std::runtime_error naming what and path when path is a FIFO. For a
// source read by the image library, which may also take a device path.
void requireNoFifo(const std::string& path, const std::string& what);

// Throws std::runtime_error naming what and path when path is the file at
// recordingPath (under any name): writing it would destroy the recording
// being read. Paths that do not exist pass.
void requireNotTheRecording(const std::string& path, const std::string& what, const std::string& recordingPath);

// Throws std::runtime_error naming both when two of the outputs, given as
// (path, what it is), are one file under any name, made yet or not: the
// report written over the journal would destroy it, the events written into
// it would corrupt it. Empty paths (outputs turned off) pass.
void requireSeparateOutputs(const std::vector<std::pair<std::string, std::string>>& outputs);

#endif
