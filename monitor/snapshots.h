// The photographs of passages: for each, the annotated frame and the plate
// image as JPEG files in one folder per day, FOLDER/2026-12-14/.
#ifndef MONITOR_SNAPSHOTS_H
#define MONITOR_SNAPSHOTS_H

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

// A photograph that could not be written, naming the file and the reason.
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// image as JPEG bytes; empty for an empty image.
std::vector<unsigned char> jpegBytes(const cv::Mat& image);

class Snapshots {
public:
    explicit Snapshots(std::string folder) : folder(std::move(folder)) {}

    // Writes jpeg (from jpegBytes) for the passage at isoTime (as the events
    // write it) of plate, as FOLDER/DAY/HHMMSS-mmm_PLATE<suffix>.jpg, making
    // the folders it needs. Returns the path. Throws SnapshotError.
    std::string write(const std::string& isoTime, const std::string& plate, const std::string& suffix,
                      const std::vector<unsigned char>& jpeg) const;

    // Removes a photograph written by write (nothing for ""), and its day
    // folder once that is empty.
    static void remove(const std::string& path);

private:
    std::string folder;
};

#endif
