/*
 * Tests plate detection in the pr namespace: how detection boxes are widened and merged, how a
 * cascade file is loaded, scanned or refused, and how util::cropFromImage clamps and copies. Most
 * tests walk a table of named cases, so a failure names its case. Damaged cascades are built by
 * filling placeholders in small XML templates with replaced() and writing the result to a
 * ScratchFile. checkCascadeFile then expects either a load and a scan, or a cv::Exception whose
 * text holds both the path and the expected fault. Each new-format cascade case runs twice, once
 * under each root node name.
 */
#include "PlateDetection.h"
#include "util.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

// The expected values add 12 columns and 5 rows on each side of an 80 x 20 box. Near the right or
// bottom edge the box is cut to end one short of the frame: 548 + 91 = 639 in a 640-wide frame. A
// box that lands there uncut keeps its full width: 535 + 104 = 639.
TEST(Detection, WidenedBoxesGrowAndStayOffTheLastRowAndColumn)
{
    struct Case {
        const char* what;
        cv::Rect box;
        cv::Size frame;
        cv::Rect widened;
    };
    const std::vector<Case> cases = {
        {"away from the edges", {100, 50, 80, 20}, {640, 480}, {88, 45, 104, 30}},
        {"clamped at the top-left keeps the full growth", {5, 2, 80, 20}, {640, 480}, {0, 0, 104, 30}},
        {"right edge would pass the last column", {560, 50, 80, 20}, {640, 480}, {548, 45, 91, 30}},
        {"right edge would land on the last column", {547, 50, 80, 20}, {640, 480}, {535, 45, 104, 30}},
        {"bottom edge would pass the last row", {100, 460, 80, 20}, {640, 480}, {88, 455, 104, 24}},
        {"tiny box: margins truncate to zero", {10, 10, 3, 1}, {640, 480}, {10, 10, 3, 1}},
    };
    // widenDetection takes the frame's height before its width.
    for (const auto& c : cases)
        EXPECT_EQ(pr::widenDetection(c.box, c.frame.height, c.frame.width), c.widened) << c.what;
}

// Touching counts for merging: in the corner case the first box ends at (60, 30), where the second
// begins, and their union runs from (10, 10) to (110, 50).
TEST(Detection, TouchingBoxesMergeIntoTheirBoundingBox)
{
    const cv::Size frame(640, 480);
    struct Case {
        const char* what;
        std::vector<cv::Rect> boxes;
        std::vector<cv::Rect> merged;
    };
    const std::vector<Case> cases = {
        {"overlapping", {{10, 10, 50, 20}, {40, 20, 50, 20}}, {{10, 10, 80, 30}}},
        {"apart", {{10, 10, 50, 20}, {300, 200, 50, 20}}, {{300, 200, 50, 20}, {10, 10, 50, 20}}},
        {"touching only at a corner", {{10, 10, 50, 20}, {60, 30, 50, 20}}, {{10, 10, 100, 40}}},
        {"at the frame's top-left edge", {{0, 0, 30, 10}, {20, 5, 30, 10}}, {{0, 0, 50, 15}}},
    };
    for (const auto& c : cases) {
        std::vector<cv::Rect> merged = pr::mergeTouchingBoxes(c.boxes, frame);
        // The order of the merged boxes is not what is checked, so they are sorted by falling y to
        // match the expected lists; that is why "apart" lists the box at y 200 first.
        std::sort(merged.begin(), merged.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.y > b.y; });
        EXPECT_EQ(merged, c.merged) << c.what;
    }
}

TEST(Detection, MissingOrBrokenCascadeFailsConstructionNamingTheFile)
{
    const std::string missing = "/nonexistent/plates.xml";
    try {
        pr::PlateDetection detection(missing);
        FAIL() << "constructed from a missing cascade";
    } catch (const cv::Exception& e) {
        // cv::Exception keeps its message in err, which must name the missing path.
        EXPECT_NE(e.err.find(missing), std::string::npos) << e.err;
    }
    const std::string notACascade = fixture("trimmer_fixed.prototxt");
    // Braces make a temporary; with parentheses, the macro's statement would declare a variable
    // named notACascade instead.
    EXPECT_THROW(pr::PlateDetection{notACascade}, cv::Exception);
}

namespace {

// One-stage cascades of one weak classifier, as OpenCV's loader reads them;
// NODES and LEAVES are replaced per case.
const char* const LBP_CASCADE = R"(<?xml version="1.0"?>
<opencv_storage><cascade type_id="opencv-cascade-classifier">
  <stageType>BOOST</stageType><featureType>LBP</featureType><height>8</height><width>24</width>
  <featureParams><maxCatCount>CATEGORIES</maxCatCount></featureParams>
  <stages><_><stageThreshold>0.</stageThreshold><weakClassifiers><_>
    <internalNodes>NODES</internalNodes><leafValues>LEAVES</leafValues></_></weakClassifiers></_></stages>
  <features>FEATURES</features></cascade></opencv_storage>
)";
// Two blocks of 2 x 2; an LBP feature reads a grid of three by three such blocks, so these cover 6
// x 6 from (0, 0) and from (2, 0), inside the 24 x 8 window.
const char* const LBP_FEATURES = "<_><rect>0 0 2 2</rect></_><_><rect>2 0 2 2</rect></_>";
const char* const HAAR_CASCADE = R"(<?xml version="1.0"?>
<opencv_storage><cascade type_id="opencv-cascade-classifier">
  <stageType>BOOST</stageType><featureType>HAAR</featureType><height>9</height><width>40</width>
  <featureParams><maxCatCount>CATEGORIES</maxCatCount></featureParams>
  <stages><_><stageThreshold>0.</stageThreshold><weakClassifiers><_>
    <internalNodes>NODES</internalNodes><leafValues>LEAVES</leafValues></_></weakClassifiers></_></stages>
  <features>FEATURES</features></cascade></opencv_storage>
)";
// One Haar feature of two weighted rectangles, each given as x, y, width, height and weight.
const char* const HAAR_FEATURES = "<_><rects><_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_></rects></_>";

// The old format: one stage of one tree of one node whose RECTS and ENDS
// (leaf values or links) are replaced per case.
const char* const OLD_FORMAT_CASCADE = R"(<?xml version="1.0"?>
<opencv_storage><plates type_id="opencv-haar-classifier"><size>40 9</size>
  <stages><_><trees><_><_><feature><rects>RECTS</rects><tilted>0</tilted></feature>
    <threshold>0.</threshold>ENDS</_></_></trees>
    <stage_threshold>-1.</stage_threshold><parent>-1</parent><next>-1</next></_></stages></plates></opencv_storage>
)";
// Both ends of the single node are leaf values, so the tree has no links to check.
const char* const OLD_FORMAT_LEAVES = "<left_val>-1.</left_val><right_val>1.</right_val>";

// Replaces only the first occurrence of key. A key missing from text makes find return npos, and
// std::string::replace then throws std::out_of_range, so a misspelt placeholder fails loudly.
std::string replaced(std::string text, const std::string& key, const std::string& value)
{
    text.replace(text.find(key), key.size(), value);
    return text;
}

// Owns a uniquely named temporary file holding text, and removes it when destroyed.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::string& text)
    {
        path = (std::filesystem::temp_directory_path() / "lpr_cascade_XXXXXX").string();
        // mkstemp needs the six X at the very end of the name and rewrites them in place, so the
        // .xml suffix is added afterwards by renaming.
        const int fd = mkstemp(path.data());
        if (fd < 0)
            throw std::runtime_error("cannot create a scratch file");
        close(fd);
        std::filesystem::rename(path, path + ".xml");
        path += ".xml";
        std::ofstream(path) << text;
    }
    ~ScratchFile() { std::filesystem::remove(path); }
};

// A sound file loads and scans a frame (sanitizer builds check its reads);
// a damaged one fails construction, naming the file and what is wrong.
void checkCascadeFile(const std::string& path, const std::string& what, const std::string& fault)
{
    // An empty fault means the file must load. The scan of a flat grey 200 x 60 frame only has to
    // return; its result is not checked.
    if (fault.empty()) {
        pr::PlateDetection detection(path);
        std::vector<pr::PlateInfo> plates;
        detection.plateDetectionRough(cv::Mat(60, 200, CV_8UC3, cv::Scalar(90, 90, 90)), plates, 36, 700);
        return;
    }
    try {
        pr::PlateDetection detection(path);
        // ADD_FAILURE rather than FAIL, so the remaining cases and node names still run.
        ADD_FAILURE() << what << ": loaded";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find(path), std::string::npos) << what << ": " << e.err;
        EXPECT_NE(e.err.find(fault), std::string::npos) << what << ": " << e.err;
    }
}

}  // namespace

// OpenCV loads these without a word and detection then reads outside its
// tables (a crash at the first frame, or an endless walk down a tree).
TEST(Detection, DamagedCascadeFailsConstructionSayingWhatIsWrong)
{
    // Node values are two links, a feature index, and then either eight subset words (LBP, 11 per
    // node) or a threshold (Haar, 4 per node). A link of zero or below names leaf number minus its
    // value; a positive link names another node.
    struct Case {
        const char* what;
        const char* cascade;
        const char* categories;
        const char* nodes;
        const char* leaves;
        const char* fault;                // "" for a sound file
        // The edge cases put rectangles exactly at the window's end. LBP blocks of 2 at x 18 reach
        // 18 + 3 * 2 = 24, while blocks of 3 reach 27 and are refused. A Haar 4 x 4 at x 38
        // reaches 42 of 40. A tilted rectangle reaches left of its x by its height, so 4 x 4 at x
        // 4 fits and at x 0 does not.
        const char* features = nullptr;  // the template's own when null
    };
    // In the depth-2 tree, node 0 goes left to node 1 and right to leaf 1, and node 1 goes to
    // leaves 0 and 2, using all three leaf values. Changing node 1's left link to 1 makes it point
    // at itself. A link of -5 names leaf 5 of 2.
    const std::vector<Case> cases = {
        {"sound LBP stump", LBP_CASCADE, "256", "0 -1 1 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1.", ""},
        {"sound LBP tree of depth 2", LBP_CASCADE, "256",
         "1 -1 0 -1 -1 -1 -1 -1 -1 -1 -1  0 -2 1 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1. 0.5", ""},
        {"sound Haar stump", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.", ""},
        {"feature index past the table", LBP_CASCADE, "256", "0 -1 50000000 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1.",
         "feature index 50000000 outside the 2 features"},
        {"negative feature index", HAAR_CASCADE, "0", "0 -1 -1 0.5", "-1. 1.", "feature index -1"},
        {"node values cut short", LBP_CASCADE, "256", "0 -1 0 -1 -1 -1", "-1. 1.", "not a multiple of 11"},
        {"one leaf for a stump", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1.", "1 leaf values for 1 node(s)"},
        {"leaf link past the leaves", HAAR_CASCADE, "0", "0 -5 0 0.5", "-1. 1.", "outside its tree"},
        {"node linking to itself", LBP_CASCADE, "256",
         "1 -1 0 -1 -1 -1 -1 -1 -1 -1 -1  1 -2 1 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1. 0.5", "outside its tree"},
        {"LBP subsets too short for its codes", LBP_CASCADE, "2", "0 -1 0 -1", "-1. 1.", "maxCatCount 256"},
        // Feature rectangles: detection sums pixels wherever they say.
        {"LBP blocks to the window's edge", LBP_CASCADE, "256", "0 -1 0 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1.", "",
         "<_><rect>0 0 8 2</rect></_><_><rect>18 2 2 2</rect></_>"},
        {"LBP blocks past the window's edge", LBP_CASCADE, "256", "0 -1 0 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1.",
         "feature 1: its grid of blocks of 3 x 2 at (18, 2) does not lie inside the 24 x 8 window",
         "<_><rect>0 0 2 2</rect></_><_><rect>18 2 3 2</rect></_>"},
        {"LBP block of negative height", LBP_CASCADE, "256", "0 -1 0 -1 -1 -1 -1 -1 -1 -1 -1", "-1. 1.",
         "3 x -2 at (8, 2)", "<_><rect>8 2 3 -2</rect></_><_><rect>2 0 2 2</rect></_>"},
        {"Haar rectangle of negative size", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.",
         "rectangle -20000 x -4000 at (20, 5) does not lie inside the 40 x 9 window",
         "<_><rects><_>20 5 -20000 -4000 -1.</_><_>0 0 2 4 2.</_></rects></_>"},
        {"Haar rectangle past the window's edge", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.", "4 x 4 at (38, 0)",
         "<_><rects><_>38 0 4 4 -1.</_><_>0 0 2 4 2.</_></rects></_>"},
        {"tilted Haar rectangle inside", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.", "",
         "<_><rects><_>4 0 4 4 -1.</_><_>4 0 2 2 2.</_></rects><tilted>1</tilted></_>"},
        {"tilted Haar rectangle past the left edge", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.",
         "tilted rectangle 4 x 4 at (0, 0)", "<_><rects><_>0 0 4 4 -1.</_><_>4 0 2 2 2.</_></rects><tilted>1</tilted></_>"},
        // OpenCV's loader writes a fourth rectangle past its table of three.
        {"Haar feature of four rectangles", HAAR_CASCADE, "0", "0 -1 0 0.5", "-1. 1.",
         "feature 0: 4 rectangles, not 1 to 3",
         "<_><rects><_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_><_>2 0 2 4 2.</_><_>0 0 1 1 1.</_></rects></_>"},
    };
    for (const Case& c : cases) {
        // The template is recognised by its pointer, which works because each case stores the
        // constant itself.
        const std::string features = c.features ? c.features : c.cascade == LBP_CASCADE ? LBP_FEATURES : HAAR_FEATURES;
        // Each placeholder occurs once in both templates, so replacing first occurrences fills
        // them all.
        const std::string text = replaced(
            replaced(replaced(replaced(c.cascade, "CATEGORIES", c.categories), "NODES", c.nodes), "LEAVES", c.leaves),
            "FEATURES", features);
        // OpenCV reads the file's first node whatever its name.
        for (const std::string node : {"cascade", "plates"}) {
            // The trailing space in "<cascade " matches only the opening tag; both tags are
            // renamed so the file stays well formed.
            ScratchFile file(replaced(replaced(text, "<cascade ", "<" + node + " "), "</cascade>", "</" + node + ">"));
            checkCascadeFile(file.path, std::string(c.what) + " (node \"" + node + "\")", c.fault);
        }
    }
}

// OpenCV converts old-format cascades as it loads them, with the same
// trust in their rectangles and links.
TEST(Detection, DamagedOldFormatCascadeFailsConstruction)
{
    // Old-format rectangles must number 1 to 3 and lie inside the 40 x 9 window from <size>; 30 +
    // 20 = 50 does not. A link to 7 in a tree of one node points past it.
    struct Case {
        const char* what;
        const char* rects;
        const char* ends;
        const char* fault;  // "" for a sound file
    };
    const std::vector<Case> cases = {
        {"sound", "<_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_>", OLD_FORMAT_LEAVES, ""},
        {"four rectangles", "<_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_><_>2 0 2 4 2.</_><_>0 0 1 1 1.</_>",
         OLD_FORMAT_LEAVES, "node 0: 4 rectangles, not 1 to 3"},
        {"rectangle past the window", "<_>30 0 20 4 -1.</_><_>0 0 2 4 2.</_>", OLD_FORMAT_LEAVES,
         "rectangle 20 x 4 at (30, 0) does not lie inside the 40 x 9 window"},
        {"link past the tree", "<_>0 0 4 4 -1.</_><_>0 0 2 4 2.</_>", "<left_node>7</left_node><right_val>1.</right_val>",
         "node 0 links to 7, outside its tree"},
    };
    for (const Case& c : cases) {
        ScratchFile file(replaced(replaced(OLD_FORMAT_CASCADE, "RECTS", c.rects), "ENDS", c.ends));
        checkCascadeFile(file.path, c.what, c.fault);
    }
}

// A file that fails the checks leaves the cascade in use as it was.
TEST(Detection, ReloadingADamagedCascadeKeepsTheOneInUse)
{
    // Per the message below, the cascade at LPR_FLAT_CASCADE finds a flat frame, so a later scan
    // shows whether it is still loaded.
    pr::PlateDetection detection(std::string(LPR_FLAT_CASCADE));
    // Feature index 7 with only two features: the same fault as "feature index past the table".
    ScratchFile damaged(replaced(replaced(replaced(replaced(LBP_CASCADE, "CATEGORIES", "256"), "NODES",
                                                  "0 -1 7 -1 -1 -1 -1 -1 -1 -1 -1"),
                                          "LEAVES", "-1. 1."),
                                 "FEATURES", LBP_FEATURES));
    EXPECT_THROW(detection.LoadModel(damaged.path), cv::Exception);
    cv::Mat frame(40, 100, CV_8UC3, cv::Scalar(90, 90, 90));
    std::vector<pr::PlateInfo> plates;
    // Scanning after the failed reload shows that the earlier cascade is still in place and
    // usable.
    detection.plateDetectionRough(frame, plates, 36, 700);
    EXPECT_FALSE(plates.empty()) << "the flat-patch cascade should still find the flat frame";
}

TEST(Detection, AFrameWithoutPlatesAppendsNothing)
{
    pr::PlateDetection detection(fixture("cascade_never.xml"));
    std::vector<pr::PlateInfo> plates;
    // A placeholder entry checks that plateDetectionRough appends to plates rather than clearing
    // it.
    plates.emplace_back(cv::Mat(), cv::Rect(1, 1, 1, 1));
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(40, 80, 120));
    detection.plateDetectionRough(frame, plates, 36, 700);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_EQ(plates[0].getPlateRect(), cv::Rect(1, 1, 1, 1));

    // A single-channel frame is refused with cv::Exception, while the three-channel one above is
    // accepted.
    cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(detection.plateDetectionRough(grey, plates, 36, 700), cv::Exception);
}

TEST(Crop, ClampsToTheImageAndCopiesThePixels)
{
    cv::Mat image(20, 30, CV_8UC1);
    // Pixel values are y * 30 + x wrapped to a byte: 92 at (2, 3), 0 at (0, 0) and 320 - 256 = 64
    // at (20, 10). None of the expected origins already holds 255, so the aliasing check can fail.
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++)
            image.at<uchar>(y, x) = static_cast<uchar>(y * 30 + x);

    struct Case {
        const char* what;
        cv::Rect rect;
        cv::Size size;
        cv::Point origin;
    };
    // A rect past the image is clipped to end one short of the last row and column: {20, 10, 50,
    // 50} on a 30 x 20 image keeps columns 20 to 28 and rows 10 to 18, giving 9 x 9. A negative
    // origin moves the rect to (0, 0) rather than shrinking it.
    const std::vector<Case> cases = {
        {"inside", {2, 3, 5, 4}, {5, 4}, {2, 3}},
        {"negative origin keeps the size", {-4, -2, 5, 4}, {5, 4}, {0, 0}},
        {"never the last row or column", {20, 10, 50, 50}, {9, 9}, {20, 10}},
    };
    for (const auto& c : cases) {
        cv::Mat crop = util::cropFromImage(image, c.rect);
        ASSERT_EQ(crop.size(), c.size) << c.what;
        EXPECT_EQ(crop.at<uchar>(0, 0), image.at<uchar>(c.origin)) << c.what;
        EXPECT_EQ(cv::norm(crop, image(cv::Rect(c.origin, c.size)), cv::NORM_INF), 0) << c.what;
        // Filling the crop must leave the source untouched; this fails if the crop is a view into
        // image rather than a copy.
        crop.setTo(255);
        EXPECT_NE(image.at<uchar>(c.origin), 255) << c.what << ": the crop aliases the source";
    }
}
