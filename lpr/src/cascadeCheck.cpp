#include "cascadeCheck.h"

#include <cmath>
#include <vector>

namespace pr {

namespace {

// LBP features give one of 256 codes, each a bit of a node's subset.
const int LBP_CODES = 256;

std::string weakName(size_t stage, size_t weak)
{
    return "stage " + std::to_string(stage) + ", weak classifier " + std::to_string(weak) + ": ";
}

// Node values are read as OpenCV reads them (rounded to int), compared as
// doubles so that no value, however large, is cast out of range.
double asRead(double value)
{
    return std::round(value);
}

// A child link is a later node of the same tree (> 0) or a leaf (<= 0).
bool childInRange(double child, int node, int nodes)
{
    child = asRead(child);
    return child > 0 ? child > node && child < nodes : -child <= nodes;
}

// A list of one value is written as a scalar.
std::vector<double> values(const cv::FileNode& node)
{
    std::vector<double> out;
    if (node.isSeq())
        node >> out;
    else if (node.isInt() || node.isReal())
        out.push_back(static_cast<double>(node));
    return out;
}

std::string number(double value)
{
    return std::isfinite(value) && std::fabs(value) < 1e15 ? std::to_string(static_cast<long long>(value))
                                                            : std::to_string(value);
}

// OpenCV reads at most this many rectangles into a Haar feature's fixed
// table, and writes any further ones past its end.
const size_t HAAR_MAX_RECTANGLES = 3;

// An LBP feature compares a 3 x 3 grid of blocks of the rectangle's size.
const int LBP_GRID = 3;

std::string windowText(double width, double height)
{
    return number(width) + " x " + number(height);
}

std::string rectangleText(const std::vector<double>& r)
{
    return number(asRead(r[2])) + " x " + number(asRead(r[3])) + " at (" + number(asRead(r[0])) + ", " +
           number(asRead(r[1])) + ")";
}

// Detection sums pixels over every rectangle of a feature without checking
// its place, so each must lie inside the window: a negative size or a block
// past the window's edge reads outside the integral image. (An empty
// rectangle sums to nothing and is harmless.)
std::string lbpFeatureFault(const cv::FileNode& feature, double width, double height)
{
    const std::vector<double> r = values(feature["rect"]);
    if (r.size() != 4)
        return std::to_string(r.size()) + " rectangle values, not 4";
    const double x = asRead(r[0]), y = asRead(r[1]), w = asRead(r[2]), h = asRead(r[3]);
    if (!(x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + LBP_GRID * w <= width && y + LBP_GRID * h <= height))
        return "its grid of blocks of " + rectangleText(r) + " does not lie inside the " + windowText(width, height) +
               " window";
    return "";
}

std::string haarFeatureFault(const cv::FileNode& feature, double width, double height)
{
    const cv::FileNode rects = feature["rects"];
    const size_t count = rects.isSeq() ? rects.size() : 0;
    if (count == 0 || count > HAAR_MAX_RECTANGLES)
        return std::to_string(count) + " rectangles, not 1 to " + std::to_string(HAAR_MAX_RECTANGLES);
    const bool tilted = !feature["tilted"].empty() && asRead(static_cast<double>(feature["tilted"])) != 0;
    for (size_t i = 0; i < count; i++) {
        const std::vector<double> r = values(rects[static_cast<int>(i)]);
        if (r.size() != 5)
            return "rectangle " + std::to_string(i) + " has " + std::to_string(r.size()) + " values, not 5";
        const double x = asRead(r[0]), y = asRead(r[1]), w = asRead(r[2]), h = asRead(r[3]);
        // A tilted rectangle stands on its corner (x, y) and reaches h to the
        // left and w to the right, w + h down.
        const bool inside = tilted ? x - h >= 0 && y >= 0 && x + w <= width && y + w + h <= height
                                   : x >= 0 && y >= 0 && x + w <= width && y + h <= height;
        if (!(w >= 0 && h >= 0 && inside))
            return std::string(tilted ? "tilted " : "") + "rectangle " + rectangleText(r) +
                   " does not lie inside the " + windowText(width, height) + " window";
    }
    return "";
}

// "" when width x height is a window a cascade can have.
std::string windowFault(double width, double height)
{
    if (width > 0 && height > 0 && width < 1e6 && height < 1e6)
        return "";
    return "window " + windowText(width, height) + " is not a size";
}

// The old format (OpenCV's first Haar cascades, converted by its loader):
// a tree is a list of nodes, each a Haar feature, linking to later nodes of
// its tree by left_node and right_node, or ending in left_val and right_val.
std::string oldFormatFault(const cv::FileNode& cascade)
{
    const std::vector<double> size = values(cascade["size"]);
    const double width = size.size() == 2 ? asRead(size[0]) : 0, height = size.size() == 2 ? asRead(size[1]) : 0;
    const std::string window = windowFault(width, height);
    if (!window.empty())
        return window;
    const cv::FileNode stages = cascade["stages"];
    if (!stages.isSeq() || stages.size() == 0)
        return "no stages";
    for (size_t s = 0; s < stages.size(); s++) {
        const cv::FileNode trees = stages[static_cast<int>(s)]["trees"];
        if (!trees.isSeq() || trees.size() == 0)
            return "stage " + std::to_string(s) + " has no trees";
        for (size_t t = 0; t < trees.size(); t++) {
            const cv::FileNode tree = trees[static_cast<int>(t)];
            const int nodes = tree.isSeq() ? static_cast<int>(tree.size()) : 0;
            if (nodes == 0)
                return weakName(s, t) + "no nodes";
            for (int n = 0; n < nodes; n++) {
                const cv::FileNode node = tree[n];
                const std::string fault = haarFeatureFault(node["feature"], width, height);
                if (!fault.empty())
                    return weakName(s, t) + "node " + std::to_string(n) + ": " + fault;
                for (const char* link : {"left_node", "right_node"}) {
                    if (node[link].empty())
                        continue;
                    const double child = asRead(static_cast<double>(node[link]));
                    if (!(child > n && child < nodes))
                        return weakName(s, t) + "node " + std::to_string(n) + " links to " + number(child) +
                               ", outside its tree";
                }
            }
        }
    }
    return "";
}

}  // namespace

std::string cascadeStructureFault(const cv::FileNode& cascade)
{
    if (!cascade.isMap())
        return "";
    if (cascade["stageType"].empty())
        return cascade["size"].empty() ? "" : oldFormatFault(cascade);
    const std::string featureType = cascade["featureType"].empty() ? "" : std::string(cascade["featureType"]);
    const cv::FileNode featureParams = cascade["featureParams"];
    const int categories = featureParams.empty() ? 0 : static_cast<int>(featureParams["maxCatCount"]);
    if (featureType == "LBP" && categories != LBP_CODES)
        return "LBP features need maxCatCount " + std::to_string(LBP_CODES) + ", not " + std::to_string(categories);
    if (featureType == "HAAR" && categories != 0)
        return "Haar features need maxCatCount 0, not " + std::to_string(categories);
    if (featureType != "LBP" && featureType != "HAAR")
        return "feature type \"" + featureType + "\" is neither LBP nor HAAR";

    const double width = cascade["width"].empty() ? 0 : asRead(static_cast<double>(cascade["width"]));
    const double height = cascade["height"].empty() ? 0 : asRead(static_cast<double>(cascade["height"]));
    const std::string window = windowFault(width, height);
    if (!window.empty())
        return window;
    const cv::FileNode features = cascade["features"];
    const int featureCount = features.isSeq() ? static_cast<int>(features.size()) : 0;
    for (int f = 0; f < featureCount; f++) {
        const std::string fault = featureType == "LBP" ? lbpFeatureFault(features[f], width, height)
                                                       : haarFeatureFault(features[f], width, height);
        if (!fault.empty())
            return "feature " + std::to_string(f) + ": " + fault;
    }
    // A node: left, right, feature index, then the LBP subset or a Haar threshold.
    const int subsetSize = (categories + 31) / 32;
    const size_t nodeStep = 3 + static_cast<size_t>(categories > 0 ? subsetSize : 1);

    const cv::FileNode stages = cascade["stages"];
    if (!stages.isSeq() || stages.size() == 0)
        return "no stages";
    for (size_t s = 0; s < stages.size(); s++) {
        const cv::FileNode weaks = stages[static_cast<int>(s)]["weakClassifiers"];
        if (!weaks.isSeq() || weaks.size() == 0)
            return "stage " + std::to_string(s) + " has no weak classifiers";
        for (size_t w = 0; w < weaks.size(); w++) {
            const cv::FileNode weak = weaks[static_cast<int>(w)];
            const std::vector<double> internal = values(weak["internalNodes"]);
            const std::vector<double> leaves = values(weak["leafValues"]);
            if (internal.empty() || internal.size() % nodeStep != 0)
                return weakName(s, w) + std::to_string(internal.size()) + " node values, not a multiple of " +
                       std::to_string(nodeStep);
            const int nodes = static_cast<int>(internal.size() / nodeStep);
            if (leaves.size() != static_cast<size_t>(nodes) + 1)
                return weakName(s, w) + std::to_string(leaves.size()) + " leaf values for " + std::to_string(nodes) +
                       " node(s), not " + std::to_string(nodes + 1);
            for (int n = 0; n < nodes; n++) {
                const double* node = &internal[static_cast<size_t>(n) * nodeStep];
                const double feature = asRead(node[2]);
                if (!(feature >= 0 && feature < featureCount))
                    return weakName(s, w) + "feature index " + number(feature) + " outside the " +
                           std::to_string(featureCount) + " features";
                if (!childInRange(node[0], n, nodes) || !childInRange(node[1], n, nodes))
                    return weakName(s, w) + "node " + std::to_string(n) + " links to " + number(asRead(node[0])) +
                           " and " + number(asRead(node[1])) + ", outside its tree";
            }
        }
    }
    return "";
}

}  // namespace pr
