// The structure of a cascade file that OpenCV loads without checking it.
#ifndef PR_CASCADECHECK_H
#define PR_CASCADECHECK_H

#include <opencv2/core.hpp>

#include <string>

namespace pr {

// What is wrong with the cascade that OpenCV reads from a file: its first
// top-level node, as OpenCV takes it. "" when nothing is. OpenCV's loader
// takes feature indices, child links, leaf counts and feature rectangles as
// they stand and detection then reads outside its tables, so a damaged file
// loads and crashes at the first frame; a Haar feature of more than three
// rectangles is written past its table while loading. Old-format cascades
// (a "size" where the new format has "stageType") get the same checks on
// their features and tree links.
std::string cascadeStructureFault(const cv::FileNode& cascade);

}  // namespace pr

#endif
