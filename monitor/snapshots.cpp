/*
 * Encodes frames to JPEG and stores them under day folders named from fixed character positions of
 * an ISO time. write makes the folders, writes with POSIX calls that retry short and interrupted
 * writes, and deletes a partly written file before throwing. remove undoes a write and drops the
 * day folder once it is empty.
 */
#include "snapshots.h"

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int JPEG_QUALITY = 90;

// Makes path and its parents; false with errno set when that fails.
bool makeFolders(const std::string& path)
{
    // Search starts at index 1, so a leading slash does not give an empty first part. For "a/b/c"
    // it makes "a", "a/b", then "a/b/c"; an existing folder is accepted.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

}  // namespace

std::vector<unsigned char> jpegBytes(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    if (!image.empty())
        cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY});
    return bytes;
}

std::string Snapshots::write(const std::string& isoTime, const std::string& plate, const std::string& suffix,
                             const std::vector<unsigned char>& jpeg) const
{
    // 2026-12-14T09:30:05.250+08:00: the day, then 093005-250.
    const std::string day = isoTime.substr(0, 10);
    const std::string clock = isoTime.substr(11, 2) + isoTime.substr(14, 2) + isoTime.substr(17, 2) + "-" +
                              isoTime.substr(20, 3);
    // An empty folder means the current directory.
    const std::string dayFolder = (folder.empty() ? "." : folder) + "/" + day;
    const std::string path = dayFolder + "/" + clock + "_" + plate + suffix + ".jpg";
    if (!makeFolders(dayFolder))
        throw SnapshotError("cannot make the photograph folder " + dayFolder + ": " + std::strerror(errno));
    // O_TRUNC means a second photograph with the same time, plate and suffix replaces the first.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw SnapshotError("cannot write the photograph " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < jpeg.size()) {
        const ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as ENOSPC; the partial file is unlinked, so no truncated JPEG
        // is left.
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            close(fd);
            unlink(path.c_str());
            throw SnapshotError("cannot write the photograph " + path + ": " + std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        // errno is saved before unlink can change it.
        const int error = errno;
        unlink(path.c_str());
        throw SnapshotError("cannot write the photograph " + path + ": " + std::strerror(error));
    }
    return path;
}

void Snapshots::remove(const std::string& path)
{
    if (path.empty())
        return;
    unlink(path.c_str());
    const size_t slash = path.rfind('/');
    // For a path like "/x.jpg", slash is 0, so no folder is removed. A failed rmdir is ignored.
    if (slash != std::string::npos && slash > 0)
        rmdir(path.substr(0, slash).c_str());  // fails, as it should, while the day has other photographs
}
