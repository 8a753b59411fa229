// The segmenter's pieces: smoothing, template search, box geometry, region
// refinement and extraction, and the window scan with small fixture nets.
#include "PlateSegmentation.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Both paths come from the build as preprocessor values. The window-scan test reads its net from
// FIXTURES, and every other test reads its net from SHARED_FIXTURES.
const std::string FIXTURES = LPR_SEGMENTATION_FIXTURES;
const std::string SHARED_FIXTURES = LPR_FIXTURES;

// The non-scan tests assert only shapes, geometry or caller-supplied maps, so they do not depend
// on this net's scores.
pr::PlateSegmentation uniformSegmenter()
{
    return pr::PlateSegmentation(SHARED_FIXTURES + "/segmentation.prototxt",
                                 SHARED_FIXTURES + "/segmentation.caffemodel");
}

// Gives a response map of three rows by one column per window, all zero. The tests treat row 1 as
// the no-character scores and row 2 as the Chinese scores.
cv::Mat zeroResponses(int cols)
{
    return cv::Mat::zeros(3, cols, CV_32F);
}

// A dark 140 x 36 grey plate with a bright blob of the given box.
cv::Mat plateWithBlobs(const std::vector<cv::Rect>& blobs, cv::Size size = cv::Size(140, 36))
{
    // The plate is grey 40 and each blob is filled with 230. The wide contrast lets refineRegion
    // separate the blobs from the background.
    cv::Mat plate(size, CV_8U, cv::Scalar(40));
    for (const cv::Rect& r : blobs)
        cv::rectangle(plate, r, cv::Scalar(230), cv::FILLED);
    return plate;
}

}  // namespace

// A run of 116 ones smoothed with window 5 stays at 1.0 only from output 3 to 108. The tail falls
// further than the head, and the last three outputs reach 0, so the smoothing is not symmetric.
TEST(Avgfilter, ConstantSequenceShrinksAtBothEnds)
{
    std::vector<float> seq(116, 1.0f);
    pr::avgfilter(seq.data(), 116, 5);
    const float expected[][2] = {{0, 0.389f},  {1, 0.611f},  {2, 0.822f},  {3, 1.0f},    {50, 1.0f},
                                 {108, 1.0f},  {109, 0.822f}, {110, 0.611f}, {111, 0.389f}, {112, 0.178f},
                                 {113, 0.0f},  {114, 0.0f},  {115, 0.0f}};
    for (const auto& e : expected)
        EXPECT_NEAR(seq[static_cast<int>(e[0])], e[1], 1e-3) << "output " << e[0];
}

// Only input 0 is non-zero here, and every output stays 0. So the first input never reaches any
// output.
TEST(Avgfilter, FirstInputNeverContributes)
{
    std::vector<float> seq(20, 0.0f);
    seq[0] = 100.0f;
    pr::avgfilter(seq.data(), 20, 5);
    for (float v : seq)
        EXPECT_EQ(v, 0.0f);
}

namespace {

// The positions a placement of the given start, width and interval gives.
std::vector<int> placement(int start, int width, int interval)
{
    // The gaps follow the pattern width, width + interval, width, width + 1, width + 2, width + 2.
    // For example, placement(0, 15, 10) gives 0, 15, 40, 55, 71, 88, 105.
    std::vector<int> pts{start};
    pts.push_back(pts[0] + width);
    pts.push_back(pts[1] + width + interval);
    pts.push_back(pts[2] + width);
    pts.push_back(pts[3] + width + 1);
    pts.push_back(pts[4] + width + 2);
    pts.push_back(pts[5] + width + 2);
    return pts;
}

}  // namespace

// A single 1.0 in the Chinese row scores 3.0, and 0.5 scores 1.5, so the Chinese score at the
// first position counts three times. Maps too narrow for any placement leave the score at -10 with
// no positions.
TEST(TemplateMatchFinding, BestPlacementOfTheWorkedResponseMaps)
{
    // The search runs start 0, 2, ... 18, then width 15 to 24, then interval
    // 10 to 19; the first placement with the highest score wins.
    const std::vector<int> shortest = placement(0, 15, 10);  // {0, 15, 40, 55, 71, 88, 105}
    // This placement starts at 2 with width 16. Only it avoids the no-character scores kept at
    // 1.0, so the no-character row must lower a placement's score at its later positions.
    const std::vector<int> pulled = placement(2, 16, 10);
    struct Case {
        const char* what;
        int cols;  // 0: an empty map
        std::function<void(cv::Mat&)> draw;
        float score;
        std::vector<int> positions;
    };
    const std::vector<Case> cases = {
        {"Chinese score at 6 wins with the first placement reaching it", 116,
         [](cv::Mat& r) { r.at<float>(2, 6) = 1.0f; }, 3.0f, {6, 21, 46, 61, 77, 94, 111}},
        {"ties keep the first placement in search order", 116,
         [](cv::Mat& r) { r.at<float>(2, 7) = 1.0f; },  // no placement starts on an odd column
         0.0f, shortest},
        {"low no-character scores pull the placement", 116,
         [&pulled](cv::Mat& r) {
             // no character anywhere except where the last five positions fall
             r.row(1).setTo(1.0f);
             // The loop clears two columns either side of positions 2 to 6. The positions of the
             // other placements then land on 1.0 no-character scores and lose to this one.
             for (int k = 2; k < 7; k++)
                 for (int d = -2; d <= 2; d++)
                     r.at<float>(1, pulled[k] + d) = 0.0f;
             r.at<float>(2, pulled[0]) = 1.0f;
         },
         3.0f, pulled},
        {"not a number never wins", 116,
         [](cv::Mat& r) {
             // A NaN at column 0 must not become the best score. Comparisons with NaN are false,
             // so the placements at start 2 take it with 0.5 * 3 = 1.5.
             r.at<float>(2, 0) = std::numeric_limits<float>::quiet_NaN();
             r.at<float>(2, 2) = 0.5f;
         },
         1.5f, placement(2, 15, 10)},
        // 105 columns: even the shortest placement ends at column 105.
        {"no map", 0, [](cv::Mat&) {}, -10.0f, {}},
        {"50 columns", 50, [](cv::Mat&) {}, -10.0f, {}},
        {"105 columns", 105, [](cv::Mat&) {}, -10.0f, {}},
        {"106 columns fit the shortest placement", 106, [](cv::Mat&) {}, 0.0f, shortest},
    };
    auto seg = uniformSegmenter();
    for (const auto& c : cases) {
        // A zero column count stands for an empty map, which must give the -10 result rather than
        // fail.
        cv::Mat resp = c.cols ? zeroResponses(c.cols) : cv::Mat();
        c.draw(resp);
        // The preset 1.0 is higher than the -10 of the narrow maps, yet the asserts expect -10. So
        // the call resets both the score and the positions instead of keeping a better starting
        // value.
        std::pair<float, std::vector<int>> best(1.0f, {1, 2, 3});  // replaced, not appended to
        seg.templateMatchFinding(resp, 20, best);
        EXPECT_FLOAT_EQ(best.first, c.score) << c.what;
        EXPECT_EQ(best.second, c.positions) << c.what;
    }
}

// templateMatchFinding smooths rows 0 and 1 of the caller's map in place with the same filter as
// the avgfilter test. A caller that needs the raw scores afterwards must pass a copy.
TEST(TemplateMatchFinding, SmoothsTheCallersRowsZeroAndOne)
{
    auto seg = uniformSegmenter();
    cv::Mat resp(3, 116, CV_32F, cv::Scalar(1.0f));
    std::pair<float, std::vector<int>> best;
    seg.templateMatchFinding(resp, 20, best);
    EXPECT_NEAR(resp.at<float>(0, 0), 0.389f, 1e-3);
    EXPECT_NEAR(resp.at<float>(1, 112), 0.178f, 1e-3);
    EXPECT_EQ(resp.at<float>(1, 115), 0.0f);
    EXPECT_EQ(resp.at<float>(2, 0), 1.0f);  // the Chinese row is left as it was
}

// boxPadding moves the blob's corner left by `left` and up by `top`. It grows the width by left +
// right and the height by top + bottom, after dropping one pixel from an odd width or height. It
// clips the box to end before column 29 and row 34. With no blob it returns a corner box whose
// width is `right` and whose height is `bottom`.
TEST(BoxGeometry, WorkedBoxesInAThirtyByThirtyFiveStrip)
{
    const cv::Size strip(30, 35);
    struct Case {
        cv::Rect blob;
        int left, right, top, bottom;
        cv::Rect expected;
    } cases[] = {
        {{8, 6, 14, 22}, 5, 5, 5, 5, {3, 1, 24, 32}},   // grown by 5 on every side
        {{8, 6, 15, 23}, 5, 5, 5, 5, {3, 1, 24, 32}},   // odd sizes lose a pixel
        {{8, 6, 14, 22}, 2, 5, 2, 2, {6, 4, 21, 26}},   // the last position
        {{6, 5, 20, 25}, 5, 5, 5, 5, {1, 0, 28, 34}},   // clipped before column 29 and row 34
        {{0, 0, 0, 0}, 5, 5, 5, 5, {0, 0, 5, 5}},       // no blob: a corner box
        {{0, 0, 0, 0}, 2, 5, 2, 2, {0, 0, 5, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pr::boxPadding(c.blob, c.left, c.right, c.top, c.bottom, strip), c.expected) << c.blob;
    // boxFromCenter puts x at the centre minus 3 and y at the centre minus 5, with size 7 x 11. At
    // (28, 33) the same clipping leaves a 4 x 6 box.
    EXPECT_EQ(pr::boxFromCenter(cv::Point(10, 10), 3, 4, 5, 6, strip), cv::Rect(7, 5, 7, 11));
    EXPECT_EQ(pr::boxFromCenter(cv::Point(28, 33), 3, 4, 5, 6, strip), cv::Rect(25, 28, 4, 6));
}

// The clamp works in place, and both ends are inclusive, so 140 itself stays 140.
TEST(BoxGeometry, SafeMarginClampsIntoZeroToBound)
{
    const int bound = 140;
    const int cases[][2] = {{-7, 0}, {0, 0}, {70, 70}, {140, 140}, {150, 140}};
    for (const auto& c : cases) {
        int v = c[0];
        pr::computeSafeMargin(v, bound);
        EXPECT_EQ(v, c[1]) << c[0];
    }
}

TEST(RefineRegion, FirstStripIsKeptAndOthersShrinkToTheirBlob)
{
    auto seg = uniformSegmenter();
    // refineRegion emits one rectangle per position. The first strip is the first position plus w
    // + 5 wide, and the rest go through boxPadding.
    const std::vector<int> pts{0, 15, 40, 55, 71, 88, 105};   // strip width base w = 88 - 71 = 17
    std::vector<cv::Rect> blobs;
    for (size_t i = 1; i < pts.size(); i++)
        blobs.emplace_back(pts[i] + 5, 6, 9, 22);   // centred in each strip
    cv::Mat plate = plateWithBlobs(blobs);
    std::vector<cv::Rect> rects{cv::Rect(1, 2, 3, 4)};
    seg.refineRegion(plate, pts, 5, rects);

    ASSERT_EQ(rects.size(), 8u);
    EXPECT_EQ(rects[0], cv::Rect(1, 2, 3, 4));   // appended, never cleared
    // The first strip is never fitted to a blob. It spans the full 35 rows, one fewer than the
    // 36-row plate.
    EXPECT_EQ(rects[1], cv::Rect(0, 0, 17 + 5, 35));
    for (size_t i = 1; i + 1 < pts.size(); i++) {
        // blob 9 x 22: one pixel lost to the odd width and none to the height
        const cv::Rect& b = blobs[i - 1];
        // The middle strips pad by 5 on every side, while the last strip pads by 2, 5, 2 and 2.
        EXPECT_EQ(rects[i + 1], cv::Rect(b.x - 5, b.y - 5, b.width - 1 + 10, b.height + 10)) << i;
    }
    const cv::Rect& last = blobs.back();
    EXPECT_EQ(rects[7], cv::Rect(last.x - 2, last.y - 2, last.width - 1 + 2 + 5, last.height + 4));
}

TEST(RefineRegion, StripsAreClampedToThePlateWidth)
{
    auto seg = uniformSegmenter();
    // w = 30: the first strip would reach 135 + 35 = 170.
    const std::vector<int> pts{135, 136, 137, 138, 139, 169, 175};
    cv::Mat plate = plateWithBlobs({cv::Rect(136, 5, 3, 25)});
    std::vector<cv::Rect> rects;
    seg.refineRegion(plate, pts, 5, rects);
    ASSERT_EQ(rects.size(), 7u);
    // The first strip, from 135 to 170, is clipped to the plate's 140 columns and keeps its start.
    EXPECT_EQ(rects[0], cv::Rect(135, 0, 5, 35));
    for (const cv::Rect& r : rects) {
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, 140);
        EXPECT_LE(r.y + r.height, 35);
    }
    EXPECT_TRUE(rects[6].empty());   // the strip from 170 to 140 holds nothing
}

TEST(RefineRegion, OnlyBlobsTallerThanHalfThePlateAreSelected)
{
    auto seg = uniformSegmenter();
    const std::vector<int> pts{0, 15, 40, 55, 71, 88, 105};
    // The plate is 36 rows, so a blob of 18 rows is exactly half and is ignored, while 19 rows is
    // selected.
    for (int height : {18, 19}) {
        cv::Mat plate = plateWithBlobs({cv::Rect(45, 8, 9, height)});
        std::vector<cv::Rect> rects;
        seg.refineRegion(plate, pts, 5, rects);
        ASSERT_EQ(rects.size(), 7u);
        if (height == 18)
            EXPECT_EQ(rects[2], cv::Rect(35, 0, 5, 5)) << "no blob: a corner box of the strip";
        else
            EXPECT_EQ(rects[2], cv::Rect(40, 3, 18, 28));
        // The last strip starts at 105 - 5 = 100. Without a blob it gets boxPadding's corner box
        // with right 5 and bottom 2.
        EXPECT_EQ(rects[6], cv::Rect(100, 0, 5, 2));   // empty last strip
    }
}

TEST(RefineRegion, NearestBlobToTheStripCentreWins)
{
    auto seg = uniformSegmenter();
    const std::vector<int> pts{0, 15, 40, 55, 71, 88, 105};
    // Strip 2 runs from 35 to 62, centre column 13 (x = 48). Blobs centred
    // at x = 38 and x = 51: the second is nearer.
    cv::Mat plate = plateWithBlobs({cv::Rect(36, 5, 5, 24), cv::Rect(49, 5, 5, 24)});
    std::vector<cv::Rect> rects;
    seg.refineRegion(plate, pts, 5, rects);
    ASSERT_EQ(rects.size(), 7u);
    // The nearer blob at 49 gives the box at 44, 14 wide, whose centre 44 + 7 = 51 is that blob's
    // centre.
    EXPECT_EQ(rects[2].x + rects[2].width / 2, 51);
}

TEST(RefineRegion, FewerThanSixPositionsAppendNothing)
{
    auto seg = uniformSegmenter();
    cv::Mat plate = plateWithBlobs({});
    for (size_t n : {0, 1, 5}) {
        std::vector<int> pts(n, 10);
        std::vector<cv::Rect> rects;
        seg.refineRegion(plate, pts, 5, rects);
        EXPECT_TRUE(rects.empty()) << n;
    }
    std::vector<cv::Rect> rects;
    // With six positions or more, each position yields one rectangle, even when no blobs are
    // present.
    seg.refineRegion(plate, std::vector<int>(6, 10), 5, rects);
    EXPECT_EQ(rects.size(), 6u);
}

TEST(ExtractRegions, TypesGreyEqualisedImagesByPosition)
{
    auto seg = uniformSegmenter();
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar(200, 100, 50));
    cv::rectangle(plate, cv::Rect(10, 10, 5, 10), cv::Scalar(255, 255, 255), cv::FILLED);
    pr::PlateInfo info(plate, cv::Rect(0, 0, 140, 36));
    std::vector<cv::Rect> rects;
    for (int i = 0; i < 9; i++)
        rects.emplace_back(i * 12, 5, 12, 20);
    // The character type depends only on the rectangle's index: 0 is Chinese, 1 is a letter, and
    // every later index is a letter or digit. Each image is cut at the rectangle's size, made
    // grey, and equalised.
    seg.ExtractRegions(info, rects);

    ASSERT_EQ(info.plateChars.size(), 9u);
    const pr::CharType expected[] = {pr::CHINESE, pr::LETTER, pr::LETTER_NUMS, pr::LETTER_NUMS, pr::LETTER_NUMS,
                                     pr::LETTER_NUMS, pr::LETTER_NUMS, pr::LETTER_NUMS, pr::LETTER_NUMS};
    for (size_t i = 0; i < 9; i++) {
        EXPECT_EQ(info.plateChars[i].first, expected[i]);
        EXPECT_EQ(info.plateChars[i].second.type(), CV_8UC1);
        EXPECT_EQ(info.plateChars[i].second.size(), cv::Size(12, 20));
    }
    // The first character holds dark and bright pixels: equalised to 0..255.
    double lo, hi;
    cv::minMaxLoc(info.plateChars[0].second, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 255.0);

    // ExtractRegions appends to plateChars and never clears it, so an empty list leaves the count
    // unchanged.
    seg.ExtractRegions(info, rects);   // appends a second set
    EXPECT_EQ(info.plateChars.size(), 18u);
    std::vector<cv::Rect> none;
    seg.ExtractRegions(info, none);
    EXPECT_EQ(info.plateChars.size(), 18u);
}

TEST(ExtractRegions, EmptyRectangleGivesEmptyImageAndOutsideRectangleFails)
{
    auto seg = uniformSegmenter();
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar::all(90));
    pr::PlateInfo info(plate, cv::Rect(0, 0, 140, 36));
    std::vector<cv::Rect> rects{cv::Rect(10, 0, 0, 35)};
    // A zero-width rectangle still appends an entry, and its image is empty.
    seg.ExtractRegions(info, rects);
    ASSERT_EQ(info.plateChars.size(), 1u);
    EXPECT_TRUE(info.plateChars[0].second.empty());

    std::vector<cv::Rect> outside{cv::Rect(130, 0, 20, 35)};
    // The rectangle runs to column 150 on a 140-column plate. The crop raises a cv::Exception and
    // does not clip.
    EXPECT_THROW(seg.ExtractRegions(info, outside), cv::Exception);
}

TEST(SlidingWindows, ScansTheFirst135ColumnsOneWindowPerStride)
{
    pr::PlateSegmentation seg(FIXTURES + "/window_mean.prototxt", FIXTURES + "/window_mean.caffemodel");
    // Bright from column 150 on: never seen by a 135-column scan.
    for (int width : {140, 200}) {
        cv::Mat plate(36, width, CV_8UC3, cv::Scalar::all(0));
        // For a width of 140 the range is empty. For 200, columns 150 and beyond go bright, beyond
        // the scanned columns.
        plate.colRange(std::min(width, 150), width).setTo(cv::Scalar::all(255));
        plate.colRange(100, 120).setTo(cv::Scalar::all(255));
        cv::Mat resp;
        // The scan covers columns 0 to 134, giving 135 - 20 + 1 = 116 windows at stride 1. At
        // stride 2 it gives (135 - 20) / 2 + 1 = 58.
        seg.segmentPlateBySlidingWindows(plate, 20, 1, resp);
        ASSERT_EQ(resp.size(), cv::Size(116, 3)) << width;
        EXPECT_EQ(resp.type(), CV_32F);
        EXPECT_NEAR(resp.at<float>(0, 0), 0.0f, 1e-6);
        EXPECT_NEAR(resp.at<float>(1, 0), 1.0f, 1e-6);
        // According to the asserts, the fixture net gives row 0 at 0 and row 1 at 1 for a dark
        // window, and rows 0 and 2 at 1 for a window over bright columns 100 to 119.
        EXPECT_NEAR(resp.at<float>(0, 100), 1.0f, 1e-6);   // the window over the bright band
        EXPECT_NEAR(resp.at<float>(2, 100), 1.0f, 1e-6);
        // The last window spans columns 115 to 134 and covers only five bright columns. Its row 0
        // staying under 1 shows that the bright columns from 150 on are ignored.
        EXPECT_LT(resp.at<float>(0, 115), 1.0f);
    }
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar::all(0));
    cv::Mat resp;
    seg.segmentPlateBySlidingWindows(plate, 20, 2, resp);
    EXPECT_EQ(resp.cols, 58);
}

TEST(SlidingWindows, TooSmallPlatesGetNoWindowsAndBadArgumentsFail)
{
    auto seg = uniformSegmenter();
    // A width under 135, or a height of 1, produces no windows and leaves the output empty without
    // raising an error. Width 20 equals the window size and still gives none.
    for (cv::Size size : {cv::Size(134, 36), cv::Size(140, 1), cv::Size(20, 36)}) {
        cv::Mat plate(size, CV_8UC3, cv::Scalar::all(100));
        cv::Mat resp;
        seg.segmentPlateBySlidingWindows(plate, 20, 1, resp);
        EXPECT_TRUE(resp.empty()) << size;
    }
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar::all(100));
    cv::Mat filled = cv::Mat::ones(1, 3, CV_32F);
    // The scan throws when the output map already holds data, when the stride is zero, or when the
    // plate is single-channel.
    EXPECT_THROW(seg.segmentPlateBySlidingWindows(plate, 20, 1, filled), cv::Exception);
    cv::Mat resp;
    EXPECT_THROW(seg.segmentPlateBySlidingWindows(plate, 20, 0, resp), cv::Exception);
    cv::Mat grey(36, 140, CV_8UC1, cv::Scalar(100));
    EXPECT_THROW(seg.segmentPlateBySlidingWindows(grey, 20, 1, resp), cv::Exception);
}

TEST(SegmentPlatePipline, AppendsSevenRectanglesInsideThePlate)
{
    auto seg = uniformSegmenter();
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar::all(60));
    pr::PlateInfo info(plate, cv::Rect(0, 0, 140, 36));
    std::vector<cv::Rect> rects;
    // The pipeline returns rectangles only and leaves plateChars for ExtractRegions to fill.
    seg.segmentPlatePipline(info, 1, rects);
    ASSERT_EQ(rects.size(), 7u);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_EQ(rects[0].height, 35);
    for (const cv::Rect& r : rects)
        EXPECT_EQ(r & cv::Rect(0, 0, 140, 35), r);
    EXPECT_TRUE(info.plateChars.empty());
}

TEST(SegmentPlatePipline, SmallPlateGivesNoCharactersAndAnEmptyReading)
{
    auto seg = uniformSegmenter();
    for (cv::Size size : {cv::Size(120, 36), cv::Size(140, 1)}) {
        cv::Mat plate(size, CV_8UC3, cv::Scalar::all(60));
        pr::PlateInfo info(plate, cv::Rect(0, 0, size.width, size.height));
        std::vector<cv::Rect> rects;
        seg.segmentPlatePipline(info, 1, rects);
        EXPECT_TRUE(rects.empty()) << size;
        seg.ExtractRegions(info, rects);
        EXPECT_TRUE(info.plateChars.empty());
        // Decoding an empty list leaves an empty name and 0 confidence, so a plate too small to
        // segment still gives a well-formed, empty reading.
        info.decodePlateNormal({});
        EXPECT_EQ(info.getPlateName(), "");
        EXPECT_EQ(info.confidence, 0.0f);
    }
}

TEST(PlateSegmentation, MissingModelFileIsNamed)
{
    try {
        pr::PlateSegmentation seg("no/such/Segmentation.prototxt", SHARED_FIXTURES + "/segmentation.caffemodel");
        FAIL() << "constructed without a model";
    } catch (const cv::Exception& e) {
        // The constructor reports a missing model as a cv::Exception, and the exception's message
        // contains the path that was not found.
        EXPECT_NE(std::string(e.what()).find("no/such/Segmentation.prototxt"), std::string::npos);
    }
}
