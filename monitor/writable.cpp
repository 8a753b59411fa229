#include "writable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

namespace {

// Whether a and b name one regular file: the same file when both exist,
// else the same path once links and "." and ".." are resolved. Devices
// (/dev/null as a video nobody keeps) and FIFOs are not files to destroy.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first, second;
    const bool firstExists = stat(a.c_str(), &first) == 0;
    const bool secondExists = stat(b.c_str(), &second) == 0;
    if ((firstExists && !S_ISREG(first.st_mode)) || (secondExists && !S_ISREG(second.st_mode)))
        return false;
    if (firstExists && secondExists)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    if (firstExists != secondExists)
        return false;
    std::error_code errorA, errorB;
    const std::filesystem::path resolvedA = std::filesystem::weakly_canonical(std::filesystem::absolute(a), errorA);
    const std::filesystem::path resolvedB = std::filesystem::weakly_canonical(std::filesystem::absolute(b), errorB);
    return !errorA && !errorB && resolvedA == resolvedB;
}

}  // namespace

void requireNotTheRecording(const std::string& path, const std::string& what, const std::string& recordingPath)
{
    if (!path.empty() && sameFile(path, recordingPath))
        throw std::runtime_error("cannot write " + what + " " + path +
                                 ": it is the recording being read (LPR_VIDEO)");
}


void requireSeparateOutputs(const std::vector<std::pair<std::string, std::string>>& outputs)
{
    for (size_t i = 0; i < outputs.size(); i++) {
        for (size_t j = i + 1; j < outputs.size(); j++) {
            if (!outputs[i].first.empty() && !outputs[j].first.empty() &&
                sameFile(outputs[i].first, outputs[j].first))
                throw std::runtime_error("cannot write " + outputs[j].second + " " + outputs[j].first + ": it is " +
                                         outputs[i].second + " too; each output needs a file of its own");
        }
    }
}
