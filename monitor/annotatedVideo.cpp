#include "annotatedVideo.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const int FOURCC = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
// The image library's MJPG writers corrupt memory on frames a few pixels
// wide or high: smaller sources are scaled up to this.
const int MIN_SIDE = 16;

// The folder part of a path, with its final slash; "" for a bare name.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

void requireVideoWritable(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string directory = folderOf(path);
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot) : "";
    // No digits in the scratch name: the image library would take a name
    // with a number for an image sequence.
    std::string tag = std::to_string(getpid());
    for (char& c : tag)
        c = static_cast<char>('a' + (c - '0'));
    const std::string scratch = directory + "lpr_monitor_check_" + tag + extension;
    bool opened = false;
    try {
        cv::VideoWriter probe(scratch, FOURCC, AnnotatedVideo::DEFAULT_FPS, cv::Size(64, 48));
        opened = probe.isOpened();
    } catch (const cv::Exception&) {
        // As a writer that does not open.
    }
    unlink(scratch.c_str());
    if (!opened) {
        throw std::runtime_error("cannot write the annotated video " + path +
                                 ": the image library writes no video of this kind (name it .avi)");
    }
}

double usableFrameRate(double reported)
{
    return std::isfinite(reported) && reported > 0 && reported < 1000 ? reported : AnnotatedVideo::DEFAULT_FPS;
}

bool AnnotatedVideo::diskFull() const
{
    // Asked of the file, through any link to it; before the writer opens
    // it, of its folder, and the space of a video it will replace counts as
    // free.
    std::string asked = path;
    double replaced = 0;
    struct stat existing;
    if (!writer.isOpened()) {
        if (stat(path.c_str(), &existing) == 0)
            replaced = static_cast<double>(existing.st_blocks) * 512;
        else
            asked = folderOf(path).empty() ? "." : folderOf(path);
    }
    struct statvfs disk;
    if (statvfs(asked.c_str(), &disk) != 0)
        return false;
    // The superuser may also write the blocks kept for him.
    const double blocks = geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    return blocks * disk.f_frsize + replaced < MIN_FREE_BYTES;
}

void AnnotatedVideo::write(const cv::Mat& frame, double fps)
{
    if (path.empty() || cut)
        return;
    if (diskFull()) {
        writer.release();
        cut = true;
        if (framesWritten == 0)
            errors << "lpr_monitor: cannot write the annotated video " << path << ": its disk is full\n";
        else
            errors << "lpr_monitor: cannot write the annotated video " << path
                   << " further: its disk is full; the video ends after " << framesWritten << " frames\n";
        return;
    }
    if (!writer.isOpened()) {
        size = cv::Size(std::max(frame.cols, MIN_SIDE), std::max(frame.rows, MIN_SIDE));
        lastSaid = frame.size();
        writer.open(path, FOURCC, usableFrameRate(fps), size);
        if (!writer.isOpened())
            throw std::runtime_error("cannot write the annotated video " + path);
    }
    framesWritten++;
    if (frame.size() == size) {
        writer.write(frame);
        return;
    }
    if (frame.size() != lastSaid) {
        lastSaid = frame.size();
        errors << "lpr_monitor: the source's frames are now " << lastSaid.width << " x " << lastSaid.height
               << "; the annotated video " << path << " stays " << size.width << " x " << size.height
               << " and they are scaled to it\n";
    }
    cv::resize(frame, scaled, size, 0, 0, frame.cols < size.width ? cv::INTER_NEAREST : cv::INTER_AREA);
    writer.write(scaled);
}
