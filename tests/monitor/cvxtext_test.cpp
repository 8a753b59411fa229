// CvxText with a real font through real FreeType, the wide-string
// conversion, and the monitor's overlay layout.
#include "CvxText.h"
#include "fontCoverage.h"
#include "overlay.h"
#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <clocale>
#include <cstdio>
#include <sstream>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

const char* const FONT = LPR_TEST_FONT;
// Background colour of every canvas; painted() measures each pixel's difference from exactly this
// value.
const cv::Vec3b GREY(100, 50, 201);

// Defaults of 200 x 60 match the rectangles later tests crop and compare, such as Rect(20, 0, 200,
// 60).
cv::Mat canvas(int width = 200, int height = 60)
{
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(GREY[0], GREY[1], GREY[2]));
}

// Pixels that differ from the background.
cv::Mat painted(const cv::Mat& image)
{
    // The absolute per-channel difference from the background is converted to grey and thresholded
    // at zero, so the mask is 255 wherever that grey difference is non-zero.
    cv::Mat diff;
    cv::absdiff(image, cv::Scalar(GREY[0], GREY[1], GREY[2]), diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    return grey > 0;
}

cv::Rect inkBox(const cv::Mat& image)
{
    std::vector<cv::Point> points;
    cv::findNonZero(painted(image), points);
    // With no painted pixel the result is an empty Rect, so its width and height read as 0.
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    // The size check comes first because cv::norm needs equal sizes; an infinity norm of 0 means
    // every element matches.
    return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(CvxText, ConstructionFailsNamingTheFile)
{
    // A null path is rejected with cv::Exception, not with the runtime_error that a bad file
    // gives.
    EXPECT_THROW(CvxText(nullptr), cv::Exception);
    try {
        CvxText text("/nonexistent/simhei.ttf");
        FAIL() << "a missing font was opened";
    } catch (const std::runtime_error& e) {
        // The message must contain the exact path that was passed.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/simhei.ttf"), std::string::npos) << e.what();
    }
    const TemporaryFolder folder;
    const std::string notAFont = folder / "not_a_font.ttf";
    // The temporary stream is flushed and closed at the end of this statement, before CvxText
    // opens the file.
    std::ofstream(notAFont) << "plain text, no font tables";
    EXPECT_THROW(CvxText text(notAFont.c_str()), std::runtime_error);
}

// The warning quotes the text it could not draw; a whitelist's description
// with terminal escapes or direction marks is quoted without them.
TEST(FontCoverage, WarningQuotesTheTextWithoutItsControls)
{
    std::ostringstream errors;
    // The input mixes drawable text with control bytes, an escape sequence and direction marks;
    // each control is expected in the output as a <U+hex> form, inside double quotes.
    warnAboutMissingGlyphs(FONT, {"\xe5\xbc\xa0\xe4\xbc\x9f\x01\x1b[31m \xe2\x80\xae\xd7\x90 \xc2\x9b"}, errors);
    const std::string said = errors.str();
    EXPECT_NE(said.find("\"\xe5\xbc\xa0\xe4\xbc\x9f<U+0001><U+001B>[31m <U+202E>\xd7\x90 <U+009B>\""), std::string::npos) << said;
    // No raw escape byte may reach the error stream.
    EXPECT_EQ(said.find('\x1b'), std::string::npos);
    // The stream is cleared so the next check sees only the second call's output.
    errors.str("");
    warnAboutMissingGlyphs(FONT, {"\xe5\xbc\xa0\xe4\xbc\x9f"}, errors);
    EXPECT_EQ(errors.str(), "") << "the font draws these";
}

TEST(CvxText, ReturnsAndRejectedInput)
{
    CvxText text(FONT);
    cv::Mat image = canvas();
    cv::Mat empty;
    // An empty image makes putText return -1 before anything is drawn.
    EXPECT_EQ(text.putText(empty, L"A", cv::Point(0, 20), cv::Scalar(255, 255, 255)), -1);
    EXPECT_EQ(text.putText(image, static_cast<const wchar_t*>(nullptr), cv::Point(0, 20)), -1);
    EXPECT_EQ(text.putText(image, static_cast<const char*>(nullptr), cv::Point(0, 20)), -1);
    EXPECT_EQ(text.putText(image, L"", cv::Point(10, 40)), 0);
    EXPECT_EQ(text.putText(image, "", cv::Point(10, 40)), 0);
    EXPECT_EQ(cv::countNonZero(painted(image)), 0);

    // The wide form returns the number of characters drawn, here 3.
    EXPECT_EQ(text.putText(image, L"京A1", cv::Point(10, 40)), 3);
    EXPECT_GT(cv::countNonZero(painted(image)), 0);

    // The multibyte form counts bytes: a byte of 0x80 or above takes the next
    // one with it, but never the terminator.
    EXPECT_EQ(text.putText(image, "AB", cv::Point(10, 40)), 2);
    // These bytes are counted as 2: the lead byte takes the next one with it.
    EXPECT_EQ(text.putText(image, "\xB0\xA1", cv::Point(10, 40)), 2);
    // The high byte sits just before the terminator, so it is counted alone: 1 + 1 = 2.
    EXPECT_EQ(text.putText(image, "A\xB0", cv::Point(10, 40)), 2);
    // Two bytes for the pair plus one for "C" give 3.
    EXPECT_EQ(text.putText(image, "\xB0\xA1" "C", cv::Point(10, 40)), 3);

    cv::Mat grey(60, 200, CV_8UC1, cv::Scalar(0));
    // A single-channel image is refused with cv::Exception rather than a -1 return.
    EXPECT_THROW(text.putText(grey, L"A", cv::Point(10, 40)), cv::Exception);
}

TEST(CvxText, InkStandsOnThePenRow)
{
    CvxText text(FONT);
    // Glyphs with a descender, a centred bar and a full square all get their lowest ink row on the
    // pen's y and their first ink column on its x, so bitmaps are placed by their bottom edge, not
    // by a baseline.
    for (const wchar_t* s : {L"A", L"g", L"京", L"-"}) {
        cv::Mat image = canvas();
        text.putText(image, s, cv::Point(30, 40));
        const cv::Rect box = inkBox(image);
        EXPECT_EQ(box.y + box.height - 1, 40) << static_cast<int>(s[0]);
        EXPECT_EQ(box.x, 30) << static_cast<int>(s[0]);
    }
}

TEST(CvxText, AdvanceIsInkWidthPlusGap)
{
    CvxText text(FONT);
    // The expected figures fit size times (space + sep) truncated for a blank, 20 * 0.6 = 12 and
    // 18 * 0.3 = 5.4 -> 5, and size times sep truncated for the gap, 20 * 0.1 = 2 and 18 * 0.2 =
    // 3.6 -> 3.
    struct Case {
        cv::Scalar size;
        int blank;  // advance of U+0020
        int gap;    // added to the ink width of a glyph
    } cases[] = {
        {cv::Scalar(20, 0.5, 0.1, 0), 12, 2},
        {cv::Scalar(18, 0.1, 0.2, 0), 5, 3},
    };
    for (Case c : cases) {
        // Only the size is changed; a null pointer leaves the other settings as they are.
        text.setFont(nullptr, &c.size);
        cv::Mat one = canvas();
        text.putText(one, L"A", cv::Point(30, 40));
        const int width = inkBox(one).width;

        // "AA" is "A" twice, the second one ink width + gap further right.
        cv::Mat twice = canvas();
        text.putText(twice, L"AA", cv::Point(30, 40));
        cv::Mat expected = canvas();
        text.putText(expected, L"A", cv::Point(30, 40));
        // Drawing the second "A" on its own at the predicted offset must give an identical image,
        // so the advance does not depend on the previous glyph.
        text.putText(expected, L"A", cv::Point(30 + width + c.gap, 40));
        EXPECT_TRUE(sameImage(twice, expected)) << c.size;

        // A blank paints nothing and moves the pen by space + sep, truncated.
        cv::Mat blank = canvas();
        text.putText(blank, L" A", cv::Point(30, 40));
        cv::Mat shifted = canvas();
        // A leading blank must shift the "A" by exactly c.blank pixels and paint nothing itself.
        text.putText(shifted, L"A", cv::Point(30 + c.blank, 40));
        EXPECT_TRUE(sameImage(blank, shifted)) << c.size;
    }
}

TEST(CvxText, ClipsAtTheImageEdges)
{
    CvxText text(FONT);
    // Drawn at x = -5: the columns that fall inside, as if drawn on a wider image.
    cv::Mat clipped = canvas();
    EXPECT_EQ(text.putText(clipped, L"京AB", cv::Point(-5, 40)), 3);
    cv::Mat wide = canvas(220);
    text.putText(wide, L"京AB", cv::Point(15, 40));
    // The glyph at x = 15 on the 220-wide image lands at x = -5 in this 200-wide crop starting at
    // column 20, so both must match column for column.
    EXPECT_TRUE(sameImage(clipped, wide(cv::Rect(20, 0, 200, 60))));

    // Entirely outside, or across the bottom and right edges: no harm.
    cv::Mat image = canvas();
    // The return value still counts the characters even when none of them lands inside the image.
    EXPECT_EQ(text.putText(image, L"京A", cv::Point(-500, -500)), 2);
    EXPECT_EQ(text.putText(image, L"京A", cv::Point(190, 70)), 2);
    EXPECT_EQ(cv::countNonZero(painted(image)(cv::Rect(0, 0, 190, 60))), 0);
}

TEST(CvxText, BlendsWithDiaphaneity)
{
    CvxText text(FONT);
    const cv::Scalar colour(255, 0, 0);
    struct Case {
        float diaphaneity;
        cv::Vec3b expected;
    } cases[] = {
        {1.0f, cv::Vec3b(255, 0, 0)},
        {0.5f, cv::Vec3b(177, 25, 100)},  // means of (100, 50, 201) and the colour, truncated
    };
    // The reference is drawn with the default diaphaneity of 1.0, and its mask tells which pixels
    // the blended drawings must change.
    cv::Mat reference = canvas();
    text.putText(reference, L"京A", cv::Point(10, 40), colour);
    const cv::Mat mask = painted(reference);
    ASSERT_GT(cv::countNonZero(mask), 20);
    for (Case c : cases) {
        // The fourth setFont argument is the diaphaneity; the others stay as they are.
        text.setFont(nullptr, nullptr, nullptr, &c.diaphaneity);
        cv::Mat image = canvas();
        text.putText(image, L"京A", cv::Point(10, 40), colour);
        for (int r = 0; r < image.rows; r++) {
            for (int col = 0; col < image.cols; col++) {
                // Every masked pixel must hold exactly the blended value and every other pixel the
                // background, so the renderer paints no partial edge shades.
                const cv::Vec3b expected = mask.at<uchar>(r, col) ? c.expected : GREY;
                ASSERT_EQ(image.at<cv::Vec3b>(r, col), expected) << c.diaphaneity << " at " << r << "," << col;
            }
        }
    }
    // Zero diaphaneity leaves the image as it was.
    float none = 0.0f;
    text.setFont(nullptr, nullptr, nullptr, &none);
    cv::Mat untouched = canvas();
    text.putText(untouched, L"京A", cv::Point(10, 40), colour);
    EXPECT_EQ(cv::countNonZero(painted(untouched)), 0);
}

TEST(CvxText, PaintsEachSetBitAndItsLeftNeighbourWithinTheByte)
{
    // The glyph's own monochrome bitmap, from FreeType directly.
    FT_Library library;
    FT_Face face;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    ASSERT_EQ(FT_New_Face(library, FONT, 0, &face), 0);
    // Pixel size 20 is the renderer's default size, so both bitmaps come from the same glyph
    // scale.
    FT_Set_Pixel_Sizes(face, 20, 0);
    ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, L'京'), FT_LOAD_DEFAULT), 0);
    ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO), 0);
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    const int rows = bitmap.rows, cols = bitmap.width;
    // The bit for column j is read from byte j / 8 of row i, most significant bit first, using the
    // pitch as the row stride.
    auto bit = [&](int i, int j) { return (bitmap.buffer[i * bitmap.pitch + j / 8] >> (7 - j % 8)) & 1; };

    CvxText text(FONT);
    cv::Mat image = canvas();
    const cv::Point pen(30, 40);
    text.putText(image, L"京", pen);
    const cv::Mat mask = painted(image);
    int grown = 0;
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) {
            // j % 8 != 7 keeps the neighbour inside the same byte, so ink never grows leftward
            // across a byte boundary; j + 1 < cols ignores padding bits past the bitmap width.
            const bool nextInByte = j % 8 != 7 && j + 1 < cols && bit(i, j + 1);
            const bool expected = bit(i, j) || nextInByte;
            grown += expected && !bit(i, j);
            // Bitmap row rows - 1 lands on the pen row and row 0 lands rows - 1 above it; column j
            // lands at pen.x + j.
            ASSERT_EQ(mask.at<uchar>(pen.y - (rows - 1 - i), pen.x + j) != 0, expected) << i << "," << j;
        }
    }
    EXPECT_GT(grown, 0);
    // All painted pixels must lie inside the bitmap's box at the pen.
    EXPECT_EQ(cv::countNonZero(mask), cv::countNonZero(mask(cv::Rect(pen.x, pen.y - rows + 1, cols, rows))));
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

TEST(CvxText, Settings)
{
    CvxText text(FONT);
    int type;
    cv::Scalar size;
    bool underline;
    float diaphaneity;
    text.getFont(&type, &size, &underline, &diaphaneity);
    // These are the defaults of a new renderer.
    EXPECT_EQ(type, 0);
    EXPECT_EQ(size, cv::Scalar(20, 0.5, 0.1, 0));
    EXPECT_FALSE(underline);
    EXPECT_EQ(diaphaneity, 1.0f);
    // Only the first pointer is given, and it is null.
    text.getFont(nullptr);  // null pointers are skipped

    cv::Scalar negative(-18, -0.1, 0.2, 0);
    // Negative values are stored as their absolute values: -18 becomes 18 and -0.1 becomes 0.1.
    text.setFont(nullptr, &negative);
    text.getFont(nullptr, &size);
    EXPECT_EQ(size, cv::Scalar(18, 0.1, 0.2, 0));

    cv::Mat before = canvas();
    text.putText(before, L"京A", cv::Point(10, 40));
    text.setFont(nullptr, nullptr, nullptr, nullptr);
    int otherType = 3;
    bool underlined = true;
    text.setFont(&otherType, nullptr, &underlined, nullptr);
    cv::Mat after = canvas();
    text.putText(after, L"京A", cv::Point(10, 40));
    EXPECT_TRUE(sameImage(before, after));
    text.getFont(&type, nullptr, &underline, nullptr);
    EXPECT_EQ(type, 3);
    EXPECT_TRUE(underline);

    // restoreFont brings the size and type back to their defaults.
    text.restoreFont();
    text.getFont(&type, &size, &underline, &diaphaneity);
    EXPECT_EQ(size, cv::Scalar(20, 0.5, 0.1, 0));
    EXPECT_EQ(type, 0);
}

TEST(ToWchar, ConvertsUtf8)
{
    // A non-null dummy value proves that ToWchar writes nullptr for null input instead of leaving
    // dest as it was.
    wchar_t* dest = reinterpret_cast<wchar_t*>(1);
    EXPECT_EQ(ToWchar(nullptr, dest), 0);
    EXPECT_EQ(dest, nullptr);

    // Success returns 0 and hands over a new[] array that the caller must delete[].
    EXPECT_EQ(ToWchar("皖A195K9", dest), 0);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(std::wstring(dest), L"皖A195K9");
    delete[] dest;

    // Empty input returns -1 yet still allocates a terminated array, which must be freed.
    EXPECT_EQ(ToWchar("", dest), -1);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(dest[0], L'\0');
    delete[] dest;

    // For a truncated sequence dest is set to null, so there is nothing to free.
    EXPECT_EQ(ToWchar("\xE7\x9A", dest), -1);  // cut-off character
    EXPECT_EQ(dest, nullptr);

    // Without the named locale the conversion still reads UTF-8.
    setlocale(LC_ALL, "C");
    // The third argument names a locale; with one that does not exist and the process in "C", the
    // text is still decoded as UTF-8.
    EXPECT_EQ(ToWchar("本园区车辆", dest, "xx_XX.nonexistent"), 0);
    ASSERT_NE(dest, nullptr);
    EXPECT_EQ(std::wstring(dest), L"本园区车辆");
    delete[] dest;
}

TEST(ToWchar, LeavesTheProcessLocaleAlone)
{
    // The reader thread decodes while texts are converted: neither the
    // renderer nor a conversion may call setlocale.
    setlocale(LC_ALL, "C");
    CvxText text(LPR_TEST_FONT);
    wchar_t* dest = nullptr;
    EXPECT_EQ(ToWchar("非本园区车辆", dest), 0);
    delete[] dest;
    // Both the LC_CTYPE category and the combined LC_ALL must still read "C" after a renderer was
    // built and a text converted.
    EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
}

TEST(Overlay, Layout)
{
    // A 1279 x 720 frame: lists at x = 639, other vehicles from y = 410,
    // third caption at (639, 360). Seven site vehicles: the last five shown.
    const std::vector<std::vector<std::string>> info = {{"皖A195K9", "京A12345"}, {"张伟 行政部", "李娜 财务部"}};
    std::ostringstream out;
    PlateTracker tracker(info, out);
    // The tracker's lists are filled directly instead of being fed readings.
    tracker.lpnamecount = {"皖A00001", "皖A00002", "皖A00003", "皖A00004", "皖A00005", "皖A00006", "皖A00007"};
    tracker.idcount = {"d1", "d2", "d3", "d4", "d5", "d6", "d7"};
    tracker.nonparklpcount = {"沪B11111", "沪B22222"};
    // The last field indexes the description list, with -1 for a plate that is not on it; such a
    // plate is drawn in red with the other-vehicle caption.
    const std::vector<LprResult> readings = {
        {"京A12345", 0.95f, cv::Rect(300, 400, 120, 30), 1},
        {"皖AMK620", 0.95f, cv::Rect(700, 500, 100, 25), -1},
        {"皖A195K9", 0.95f, cv::Rect(50, 600, 110, 28), 0},
    };

    CvxText text(FONT);
    cv::Scalar size(18, 0.1, 0.2, 0);
    text.setFont(nullptr, &size);
    cv::Mat frame(720, 1279, CV_8UC3, cv::Scalar(40, 40, 40));
    // The expected frame starts as a copy of the same background and is drawn by hand with the
    // same renderer settings.
    cv::Mat expected = frame.clone();
    drawOverlay(frame, text, readings, tracker, info);

    const cv::Scalar cyan(255, 255, 0), red(0, 0, 255);
    auto put = [&](const wchar_t* s, int x, int y, cv::Scalar c) { text.putText(expected, s, cv::Point(x, y), c); };
    // Each reading gets a row 50 apart from y = 100 in reading order: the plate at x = 20, its
    // description at x = 150, and a box of thickness 2 from the rectangle's top-left to its
    // top-left plus size.
    put(L"京A12345", 20, 100, cyan);
    put(L"李娜 财务部", 150, 100, cyan);
    cv::rectangle(expected, cv::Point(300, 400), cv::Point(420, 430), cyan, 2, 8, 0);
    put(L"皖AMK620", 20, 150, red);
    put(L"非本园区车辆", 150, 150, red);
    cv::rectangle(expected, cv::Point(700, 500), cv::Point(800, 525), red, 2, 8, 0);
    put(L"皖A195K9", 20, 200, cyan);
    put(L"张伟 行政部", 150, 200, cyan);
    cv::rectangle(expected, cv::Point(50, 600), cv::Point(160, 628), cyan, 2, 8, 0);
    const wchar_t* shown[] = {L"皖A00003", L"皖A00004", L"皖A00005", L"皖A00006", L"皖A00007"};
    const wchar_t* ids[] = {L"d3", L"d4", L"d5", L"d6", L"d7"};
    // Only the last five of the seven site plates and their ids are listed, 50 rows apart, with
    // the ids 150 pixels right of the plates.
    for (int row = 0; row < 5; row++) {
        put(shown[row], 639, 100 + 50 * row, cyan);
        put(ids[row], 789, 100 + 50 * row, cyan);
    }
    put(L"沪B11111", 639, 410, cyan);
    put(L"沪B22222", 639, 460, cyan);
    put(L"实时检测结果", 20, 50, cyan);
    put(L"本园区车辆", 639, 50, cyan);
    put(L"非本园区车辆", 639, 360, cyan);
    // On a mismatch the L1 norm shows how far the frames differ.
    EXPECT_TRUE(sameImage(frame, expected)) << cv::norm(frame, expected, cv::NORM_L1);
}

}  // namespace
