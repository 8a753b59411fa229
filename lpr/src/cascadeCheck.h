// The structure of a cascade file that OpenCV loads without checking it.
#ifndef PR_CASCADECHECK_H
#define PR_CASCADECHECK_H

#include <opencv2/core.hpp>

#include <string>

namespace pr {

// What is wrong with the cascade written in the file storage root (the
// "cascade" node of the file), or "" when nothing is. OpenCV's loader takes
// feature indices, child links and leaf counts as they stand and detection
// then reads outside its tables, so a damaged file loads and crashes at the
// first frame. Old-format cascades (no "cascade" node) are OpenCV's to judge.
std::string cascadeStructureFault(const cv::FileNode& root);

}  // namespace pr

#endif
