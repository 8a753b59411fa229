/*
 * Tests that QRLocation turns the corners zbar reports for a "QRLocation,<size>" code into a
 * bearing, yaw and distance that agree with a pinhole camera model, and that it refuses frames,
 * payloads and settings it cannot use. Each frame is synthesised with the qrtest helpers, written
 * as an MJPG video or a PNG sequence, and read back through init and then getQRPose, one frame per
 * call. Every pose starts as the UNTOUCHED sentinel, so a refusal can be checked by the pose still
 * holding it exactly. Expected values come from expectedPose, which applies the camera model on
 * its own, apart from the locator.
 */
#include "QRLocation.h"
#include "qr_test_frames.h"
#include "display.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/highgui.hpp>

#include <cmath>
#include <cstdlib>
#include <optional>

using namespace qrtest;

namespace {

// Field of view in radians, measured vertically: expectedPose divides by the frame height, not the
// width.
const double FOV = 0.89;
const cv::Size VGA(640, 480);
// Sentinel pose. A call that refuses must leave all three fields bit for bit equal to it.
const QRPose UNTOUCHED = {9.0, 9.0, 9.0};

// What a pinhole camera sees: a side of physical length `size` spanning
// `length` pixels lies at f * size / length, f = H / (2 tan(fov / 2)).
struct Expected {
    // Bearing is positive right of the image centre, yaw is positive when the left side is farther
    // away, and distance is in the unit of the code size.
    double bearing, yaw, distance;
};

// Worked case: a 100 px square at x = 400 in VGA gives f = 480 / (2 tan 0.445) ≈ 503, each side at
// 503 × 0.2 / 100 ≈ 1.0065, a bearing of atan(80 / 503) ≈ 0.1576 and a yaw of 0.
Expected expectedPose(double left, double right, double leftLength, double rightLength, double size,
                      cv::Size frame = VGA)
{
    const double f = frame.height / (2 * std::tan(FOV / 2));
    // Each side's depth follows from its pixel length alone; a longer side is nearer.
    const double dLeft = f * size / leftLength, dRight = f * size / rightLength;
    // The diagonals of a trapezoid symmetric about a horizontal line cross
    // at this fraction of the way from the left side to the right.
    const double centreX = left + (right - left) * leftLength / (leftLength + rightLength);
    // The two sides are `size` apart on the code, so their depth difference over `size` is the
    // sine of the yaw; the distance is the mean of the two depths.
    return {std::atan((centreX - frame.width / 2.0) / f), std::asin((dLeft - dRight) / size), (dLeft + dRight) / 2};
}

Expected expectedSquare(double centreX, double side, double size, cv::Size frame = VGA)
{
    // Equal sides give a yaw of 0 and place the diagonals' crossing midway between the sides.
    return expectedPose(centreX - side / 2, centreX + side / 2, side, side, size, frame);
}

void expectPose(const QRPose& pose, const Expected& want, const std::string& what)
{
    // zbar's corners are whole pixels, estimated from the module grid: a
    // few pixels off, up to about 2 % in distance and a few hundredths of a
    // radian in yaw.
    EXPECT_NEAR(pose.bearing, want.bearing, 0.01) << what;
    EXPECT_NEAR(pose.yaw, want.yaw, 0.05) << what;
    // The distance tolerance scales with the expected distance, so the same 2.5 % holds at every
    // range.
    EXPECT_NEAR(pose.distance, want.distance, 0.025 * want.distance) << what;
}

void expectUntouched(const QRPose& pose, const std::string& what)
{
    // Exact equality, not near: an untouched field still holds the sentinel.
    EXPECT_EQ(pose.bearing, UNTOUCHED.bearing) << what;
    EXPECT_EQ(pose.yaw, UNTOUCHED.yaw) << what;
    EXPECT_EQ(pose.distance, UNTOUCHED.distance) << what;
}

// The symbology name as zbar spells it, such as "CODE-128", and the decoded text.
struct Symbol {
    std::string type, data;
};

// The symbols zbar finds in a frame, in its order.
std::vector<Symbol> decode(const cv::Mat& frame)
{
    cv::Mat grey;
    // zbar's Y800 format is one byte per pixel, so the BGR frame is reduced to grey first. The
    // freshly allocated result is continuous, so total() is its byte count.
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    zbar::ImageScanner scanner;
    // Enables every symbology, so the Code 128 bar code is reported as well as QR codes.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 1);
    // The image borrows grey's buffer, which stays alive until the scan and the symbol loop are
    // done.
    zbar::Image image(grey.cols, grey.rows, "Y800", grey.data, grey.total());
    scanner.scan(image);
    std::vector<Symbol> symbols;
    for (auto it = image.symbol_begin(); it != image.symbol_end(); ++it)
        symbols.push_back({it->get_type_name(), it->get_data()});
    return symbols;
}

// Reads back the frames as they are after the writer's compression, which are the very pixels the
// locator decodes.
std::vector<cv::Mat> readFrames(const std::string& path, int apiPreference = cv::CAP_ANY)
{
    cv::VideoCapture capture(path, apiPreference);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (capture.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

// True when an X window of this name is on screen (a destroyed window of
// the image library may linger unmapped).
bool windowShown(const std::string& name)
{
    // xwininfo prints the map state "IsViewable" only for a mapped window. grep -q exits with 0 on
    // a match, and stderr is dropped, so a missing window simply reads as not shown.
    return std::system(("xwininfo -name " + name + " 2>/dev/null | grep -q IsViewable").c_str()) == 0;
}

// The window system maps and unmaps windows as it processes events, which
// may take a moment on a busy machine.
bool windowShownWithin(const std::string& name, bool shown)
{
    // Polls up to 100 times, 20 ms apart, about 2 s in all. waitKey also lets the image library
    // process its pending window events.
    for (int k = 0; k < 100; ++k) {
        if (windowShown(name) == shown)
            return true;
        cv::waitKey(20);
    }
    return false;
}

}  // namespace

// Calls poseFromCorners directly on exact corners, so the only tolerance needed is for the
// hand-rounded constants, and 1e-9 for yaw, whose expected values are computed with the same
// formula.
TEST(PoseFromCorners, MatchesTheCameraModel)
{
    // With t, the focal length is 480 / (2t), which is how the expected values below are written
    // out.
    const double t = std::tan(FOV / 2);
    struct Case {
        const char* what;
        Corners corners;
        double bearing, yaw, distance;
    } cases[] = {
        // 480 * 0.2 / tan(0.445) / 2 / 100
        {"square-on 100 px sides", square(320, 240, 100), 0.0, 0.0, 1.0065},
        {"centre at x = 400", square(400, 240, 100), 0.1576, 0.0, 1.0065},
        {"centre left of the axis", square(240, 240, 100), -0.1576, 0.0, 1.0065},
        {"left side farther", trapezoid(270, 370, 240, 95, 105), std::atan((2 * 317.5 - 640) * t / 480),
         std::asin((480 * 0.2 / t / 2 / 95 - 480 * 0.2 / t / 2 / 105) / 0.2),
         (480 * 0.2 / t / 2 / 95 + 480 * 0.2 / t / 2 / 105) / 2},
        {"sides leaning exactly 0.1", Corners{{{300, 190}, {310, 290}, {350, 290}, {340, 190}}},
         std::atan((2 * 325.0 - 640) * t / 480), 0.0, 480 * 0.2 / t / 2 / std::sqrt(100.0 * 100 + 10 * 10)},
    };
    // In "left side farther", the centre is 270 + 100 × 95 / 200 = 317.5. In "sides leaning
    // exactly 0.1", both sides lean alike, so the yaw stays 0 and each side's length is √(100² +
    // 10²); the parallelogram's diagonals cross at x = 325.
    for (const auto& c : cases) {
        QRPose pose = UNTOUCHED;
        ASSERT_TRUE(poseFromCorners(c.corners, VGA, FOV, 0.2, &pose)) << c.what;
        EXPECT_NEAR(pose.bearing, c.bearing, 1e-4) << c.what;
        EXPECT_NEAR(pose.yaw, c.yaw, 1e-9) << c.what;
        EXPECT_NEAR(pose.distance, c.distance, 1e-4) << c.what;
    }

    // Swapping the two side lengths mirrors the code, so the yaw keeps its size and flips its
    // sign.
    QRPose far = UNTOUCHED, near = UNTOUCHED;
    ASSERT_TRUE(poseFromCorners(trapezoid(270, 370, 240, 95, 105), VGA, FOV, 0.2, &far));
    ASSERT_TRUE(poseFromCorners(trapezoid(270, 370, 240, 105, 95), VGA, FOV, 0.2, &near));
    EXPECT_GT(far.yaw, 0) << "the side from corner 0 to corner 1 is the farther one";
    EXPECT_DOUBLE_EQ(near.yaw, -far.yaw);
}

TEST(PoseFromCorners, RejectedCornersLeaveThePoseUnchanged)
{
    // The leaning cases bracket the limit: a lean of 0.1 (10 px over 100) is accepted above, 0.11
    // is refused here. The 20 px and 200 px sides put the depths near 5.03 and 0.50, differing by
    // about 4.5, far beyond the 0.2 size, so the sine would lie outside −1 to 1.
    struct Case {
        const char* what;
        Corners corners;
        double size;
    } cases[] = {
        {"corner 1 above corner 0", Corners{{{300, 290}, {300, 190}, {400, 290}, {400, 190}}}, 0.2},
        {"corner 2 above corner 3", Corners{{{300, 190}, {300, 290}, {400, 190}, {400, 290}}}, 0.2},
        {"upside down", rotated(square(320, 240, 100), 180), 0.2},
        {"left side leans 0.11", Corners{{{300, 190}, {311, 290}, {400, 290}, {400, 190}}}, 0.2},
        {"right side leans 0.11", Corners{{{300, 190}, {300, 290}, {411, 290}, {400, 190}}}, 0.2},
        {"lying on its side", rotated(square(320, 240, 100), 90), 0.2},
        {"depth difference above the size", trapezoid(300, 340, 240, 20, 200), 0.2},
        // s below -1 would make the yaw not-a-number.
        {"depth difference below minus the size", trapezoid(300, 340, 240, 200, 20), 0.2},
        {"collapsed to a point", Corners{{{300, 200}, {300, 200}, {300, 200}, {300, 200}}}, 0.2},
        {"zero size", square(320, 240, 100), 0.0},
    };
    // Each refusal must return false and must also write nothing into the pose.
    for (const auto& c : cases) {
        QRPose pose = UNTOUCHED;
        EXPECT_FALSE(poseFromCorners(c.corners, VGA, FOV, c.size, &pose)) << c.what;
        expectUntouched(pose, c.what);
    }
}

// Runs the same geometry through real rendered codes, an MJPG video and zbar's corner estimates,
// so the pose is checked only to expectPose's tolerances.
TEST(QRLocationFrames, PoseFollowsTheCodeGeometry)
{
    TempDir dir;
    // The payload carries the code's physical side length, 0.2, which scales every expected
    // distance.
    const cv::Mat code = renderQR("QRLocation,0.2");
    struct Case {
        const char* what;
        Corners corners;
        std::optional<Expected> want;
    } cases[] = {
        {"square-on, centred", square(320, 240, 200), expectedSquare(320, 200, 0.2)},
        {"the worked case: 100 px at x = 400", square(400, 240, 100), Expected{0.1576, 0.0, 1.0065}},
        {"left of the axis", square(200, 240, 160), expectedSquare(200, 160, 0.2)},
        {"left side farther", trapezoid(220, 420, 240, 190, 210), expectedPose(220, 420, 190, 210, 0.2)},
        {"right side farther", trapezoid(220, 420, 240, 210, 190), expectedPose(220, 420, 210, 190, 0.2)},
        {"turned 3 degrees in the image", rotated(square(320, 240, 200), 3), expectedSquare(320, 200, 0.2)},
        {"turned 10 degrees in the image", rotated(square(320, 240, 200), 10), std::nullopt},
        {"lying on its side", rotated(square(320, 240, 200), 90), std::nullopt},
        {"upside down", rotated(square(320, 240, 200), 180), std::nullopt},
    };
    std::vector<cv::Mat> frames;
    for (const auto& c : cases)
        frames.push_back(frameWith(VGA, {{code, c.corners}}));
    // The frame without a code comes last, so its call fails while the video still has a frame;
    // the call after it fails because no frames remain.
    frames.push_back(frameWith(VGA, {}));  // no code at all
    const std::string video = writeVideo(dir.path(), "geometry.avi", frames);

    QRLocation locator;
    // The third argument turns on the debug window; the window test below checks this.
    ASSERT_TRUE(locator.init(video, FOV, true));
    for (const auto& c : cases) {
        QRPose pose = UNTOUCHED;
        // A case with no expected pose must be refused with the pose left as it was.
        if (c.want) {
            ASSERT_TRUE(locator.getQRPose(&pose)) << c.what;
            expectPose(pose, *c.want, c.what);
        } else {
            EXPECT_FALSE(locator.getQRPose(&pose)) << c.what;
            expectUntouched(pose, c.what);
        }
    }
    QRPose pose = UNTOUCHED;
    EXPECT_FALSE(locator.getQRPose(&pose)) << "frame without a code";
    EXPECT_FALSE(locator.getQRPose(&pose)) << "after the last frame";
    // Both failing calls above used the same pose, so this proves that neither of them wrote to
    // it.
    expectUntouched(pose, "no code and no frame");
    locator.destroy();
}

TEST(QRLocationFrames, PayloadDecidesWhetherTheCodeIsUsable)
{
    TempDir dir;
    // "QRLocation," is 11 bytes, and 115 blanks bring that to 126, so of "12" only the "1" falls
    // within the first 127 bytes, and the expected size is 1.0.
    const std::string padding(115, ' ');
    struct Case {
        const char* what;
        std::string payload;
        double size;  // 0: no pose
    } cases[] = {
        {"plain size", "QRLocation,0.2", 0.2},
        {"blank before, text after the number", "QRLocation, 0.2 extra", 0.2},
        {"integer size", "QRLocation,3", 3.0},
        {"only the first 127 bytes count", "QRLocation," + padding + "12", 1.0},
        {"size 0", "QRLocation,0", 0},
        {"letters only", "QRLocation,abc", 0},
        {"nothing after the comma", "QRLocation,", 0},
        {"no comma", "QRLocation0.2", 0},
        {"other case", "qrlocation,0.2", 0},
        {"prefix not at the start", " QRLocation,0.2", 0},
        {"negative size", "QRLocation,-0.2", 0},
        {"not a number", "QRLocation,nan", 0},
        {"infinite size", "QRLocation,inf", 0},
    };
    // Every code is the same 240 px square at the centre, so only the payload's size changes the
    // expected pose.
    const Corners placement = square(320, 240, 240);
    std::vector<cv::Mat> frames;
    for (const auto& c : cases)
        frames.push_back(frameWith(VGA, {{renderQR(c.payload), placement}}));

    // The same text in another symbology.
    const cv::Mat barCode = renderCode128("QRLocation,0.2", 1);
    // frameWith enlarges the bar code 16 times, then warps it onto these corners, so each module
    // ends up 3 px wide and the bars 100 px tall.
    const double moduleWidth = 3;
    const double barWidth = barCode.cols * moduleWidth;
    frames.push_back(frameWith(VGA, {{barCode, trapezoid(320 - barWidth / 2, 320 + barWidth / 2, 240, 100, 100)}}));
    const std::string video = writeVideo(dir.path(), "payloads.avi", frames);

    // Decoding the written video independently shows that the bar code is readable, so the refusal
    // checked below comes from its symbology, not from a blurred image.
    const auto decoded = readFrames(video);
    ASSERT_EQ(decoded.size(), frames.size());
    const auto barSymbols = decode(decoded.back());
    ASSERT_EQ(barSymbols.size(), 1u) << "the bar code must be readable for this case to mean anything";
    EXPECT_EQ(barSymbols[0].type, "CODE-128");
    EXPECT_EQ(barSymbols[0].data, "QRLocation,0.2");

    QRLocation locator;
    ASSERT_TRUE(locator.init(video, FOV, true));
    for (const auto& c : cases) {
        QRPose pose = UNTOUCHED;
        if (c.size > 0) {
            ASSERT_TRUE(locator.getQRPose(&pose)) << c.what;
            // The distance scales with the size: "QRLocation,3" is expected 15 times as far away
            // as 0.2 would be, for the same 240 px.
            expectPose(pose, expectedSquare(320, 240, c.size), c.what);
        } else {
            EXPECT_FALSE(locator.getQRPose(&pose)) << c.what;
            expectUntouched(pose, c.what);
        }
    }
    QRPose pose = UNTOUCHED;
    EXPECT_FALSE(locator.getQRPose(&pose)) << "Code 128 carrying the payload";
    expectUntouched(pose, "Code 128 carrying the payload");
}

// Two codes per frame, checking that the locator takes the first usable code in zbar's reporting
// order rather than by position.
TEST(QRLocationFrames, FirstUsableCodeInTheDecodersOrderGivesThePose)
{
    TempDir dir;
    const double side = 150;
    const double upperX = 160, lowerX = 480;
    const Corners upper = square(upperX, 130, side), lower = square(lowerX, 350, side);
    const cv::Mat small = renderQR("QRLocation,0.2"), large = renderQR("QRLocation,0.4");
    // No comma, so this code is never usable.
    const cv::Mat unusable = renderQR("QRLocation 0.4");
    const std::vector<cv::Mat> frames = {
        frameWith(VGA, {{small, upper}, {unusable, lower}}),
        frameWith(VGA, {{unusable, upper}, {small, lower}}),
        frameWith(VGA, {{small, upper}, {large, lower}}),
        frameWith(VGA, {{large, upper}, {small, lower}}),
    };
    // Lossless frames: the decoder's order depends on the exact pixels.
    const std::string sequence = writeImages(dir.path(), frames);

    // Learn the decoder's order on the very frames the locator will see.
    const auto decoded = readFrames(sequence, cv::CAP_IMAGES);
    ASSERT_EQ(decoded.size(), frames.size());
    std::vector<std::vector<Symbol>> symbols;
    for (const auto& frame : decoded) {
        symbols.push_back(decode(frame));
        ASSERT_EQ(symbols.back().size(), 2u);
    }
    // zbar's order is not fixed by position. The test needs at least one of the first two frames
    // to list the unusable code first, so that the locator must skip it.
    const bool unusableFirst = symbols[0][0].data == "QRLocation 0.4" || symbols[1][0].data == "QRLocation 0.4";
    ASSERT_TRUE(unusableFirst) << "one of the frames must put the unusable code first";

    QRLocation locator;
    ASSERT_TRUE(locator.init(sequence, FOV, true, cv::CAP_IMAGES));
    QRPose pose = UNTOUCHED;
    ASSERT_TRUE(locator.getQRPose(&pose));
    expectPose(pose, expectedSquare(upperX, side, 0.2), "usable code above, unusable below");
    ASSERT_TRUE(locator.getQRPose(&pose));
    expectPose(pose, expectedSquare(lowerX, side, 0.2), "unusable code above, usable below");

    for (size_t k = 2; k < 4; ++k) {
        const std::string first = symbols[k][0].data;
        const double size = first == "QRLocation,0.2" ? 0.2 : 0.4;
        // Frame 2 has the small code above and frame 3 the large one, so the first code is the
        // upper one exactly when (frame 2, first is 0.2) or (frame 3, first is 0.4).
        const bool firstIsUpper = (k == 2) == (size == 0.2);
        ASSERT_TRUE(locator.getQRPose(&pose));
        expectPose(pose, expectedSquare(firstIsUpper ? upperX : lowerX, side, size), "two usable codes: " + first);
    }
}

// Frames of different sizes within one source, including widths whose byte rows are not multiples
// of 4.
TEST(QRLocationFrames, OddWidthsAndChangingFrameSizes)
{
    TempDir dir;
    const cv::Mat code = renderQR("QRLocation,0.2");
    struct Case {
        cv::Size size;
        double centreX, side;
    } cases[] = {
        {{640, 480}, 400, 100},
        {{643, 481}, 480, 120},  // rows of 643 bytes: not a multiple of 4
        {{800, 600}, 300, 150},
        {{321, 243}, 200, 90},
    };
    std::vector<cv::Mat> frames;
    for (const auto& c : cases)
        frames.push_back(frameWith(c.size, {{code, square(c.centreX, c.size.height / 2.0, c.side)}}));

    QRLocation locator;
    // An image sequence, because writeVideo fixes a single frame size taken from the first frame.
    ASSERT_TRUE(locator.init(writeImages(dir.path(), frames), FOV, true, cv::CAP_IMAGES));
    for (const auto& c : cases) {
        const std::string what = cv::format("%d x %d frame", c.size.width, c.size.height);
        QRPose pose = UNTOUCHED;
        ASSERT_TRUE(locator.getQRPose(&pose)) << what;
        // The focal length follows each frame's height and the bearing its width, so the frame
        // size goes into the expected pose.
        expectPose(pose, expectedSquare(c.centreX, c.side, 0.2, c.size), what);
    }
}

// Image sequences hand files over at their own depth.
TEST(QRLocationFrames, SixteenBitFramesAreReadOthersRefusedWithoutThrowing)
{
    const cv::Mat frame = frameWith(VGA, {{renderQR("QRLocation,0.2"), square(320, 240, 200)}});
    cv::Mat deep, real;
    // A factor of 257 maps 255 to 65535, so the 16-bit frame holds the same image at full depth;
    // the float copy runs from 0 to 1.
    frame.convertTo(deep, CV_16U, 257);
    frame.convertTo(real, CV_32F, 1.0 / 255);

    TempDir sixteen;
    QRLocation locator;
    // The same locator is later set up again with the float TIFF.
    ASSERT_TRUE(locator.init(writeImages(sixteen.path(), {deep}), FOV, false, cv::CAP_IMAGES));
    QRPose pose = UNTOUCHED;
    ASSERT_TRUE(locator.getQRPose(&pose)) << "16-bit PNG";
    expectPose(pose, expectedSquare(320, 200, 0.2), "16-bit PNG");

    TempDir floating;
    ASSERT_TRUE(cv::imwrite(floating.path() + "/frame_00.tif", real));
    ASSERT_TRUE(locator.init(floating.path() + "/frame_%02d.tif", FOV, false, cv::CAP_IMAGES));
    pose = UNTOUCHED;
    // A float frame is refused by returning false, not by throwing, as the test name requires.
    EXPECT_FALSE(locator.getQRPose(&pose)) << "32-bit float TIFF";
    expectUntouched(pose, "32-bit float TIFF");
}

TEST(QRLocationInit, FailsWithoutASourceAndRejectsABadFieldOfView)
{
    QRLocation unopened;
    QRPose pose = UNTOUCHED;
    // getQRPose before any init must fail without writing.
    EXPECT_FALSE(unopened.getQRPose(&pose)) << "no frame before init";
    expectUntouched(pose, "no frame before init");
    // destroy on a locator that was never set up must also return normally.
    unopened.destroy();

    QRLocation missing;
    EXPECT_FALSE(missing.init("/nonexistent/qr_locator/video.avi", FOV, true));
    EXPECT_FALSE(missing.getQRPose(&pose));

    TempDir dir;
    const std::string video =
        writeVideo(dir.path(), "one.avi", {frameWith(VGA, {{renderQR("QRLocation,0.2"), square(320, 240, 200)}})});
    QRLocation locator;
    // Refused fields of view: zero, negative, π and above, NaN and infinity. Each failed init must
    // also leave no source giving poses.
    for (double fov : {0.0, -0.5, CV_PI, 4.0, std::nan(""), HUGE_VAL}) {
        EXPECT_FALSE(locator.init(video, fov, false)) << "field of view " << fov;
        EXPECT_FALSE(locator.getQRPose(&pose)) << "field of view " << fov;
    }

    ASSERT_TRUE(locator.init(video, FOV, false));
    EXPECT_TRUE(locator.getQRPose(&pose));
    // A failed init must not leave the earlier source giving poses.
    const std::string twoFrames = writeVideo(dir.path(), "two.avi",
                                             std::vector<cv::Mat>(2, frameWith(VGA, {{renderQR("QRLocation,0.2"),
                                                                                       square(320, 240, 200)}})));
    // The video has two frames, so a second one would still be waiting if the failed init below
    // kept this source open.
    ASSERT_TRUE(locator.init(twoFrames, FOV, false));
    EXPECT_FALSE(locator.init(twoFrames, -1.0, false));
    EXPECT_FALSE(locator.getQRPose(&pose)) << "after a failed init";
    locator.destroy();
    // A second destroy must be harmless.
    locator.destroy();
    pose = UNTOUCHED;
    EXPECT_FALSE(locator.getQRPose(&pose)) << "no frame after destroy";
    expectUntouched(pose, "after destroy");
}

// Run once without a display, where getting through without the window
// system aborting the process is the point, and once under Xvfb, where the
// window must really appear (see CMakeLists.txt).
TEST(QRLocationDebug, WindowOnlyWhereADisplayCanBeOpened)
{
    TempDir dir;
    const std::string video =
        writeVideo(dir.path(), "one.avi", {frameWith(VGA, {{renderQR("QRLocation,0.2"), square(320, 240, 200)}})});
    // The window checks run only where a display can be opened; without one, the calls must still
    // succeed.
    const bool display = ui::displayAvailable();

    QRLocation locator;
    ASSERT_TRUE(locator.init(video, FOV, true));
    QRPose pose = UNTOUCHED;
    EXPECT_TRUE(locator.getQRPose(&pose));
    expectPose(pose, expectedSquare(320, 200, 0.2), "debug frame");
    if (display) {
        // "debugui" is the window's name as passed to xwininfo.
        EXPECT_TRUE(windowShownWithin("debugui", true));
    }

    // Set up again without debug: the window goes, the frames are not shown.
    ASSERT_TRUE(locator.init(video, FOV, false));
    if (display) {
        EXPECT_TRUE(windowShownWithin("debugui", false)) << "init without debug after one with it";
    }
    ASSERT_TRUE(locator.init(video, FOV, true));
    if (display) {
        EXPECT_TRUE(windowShownWithin("debugui", true));
    }

    locator.destroy();
    if (display) {
        EXPECT_TRUE(windowShownWithin("debugui", false));
    }
    // Destroying again, after the window is gone, must not fail or bring it back.
    locator.destroy();
}
