/*
 * Implements CvxText on top of a FreeType library and face opened by the constructor. restoreFont
 * and setFont store the settings and set the face's pixel size, which is FreeType state that every
 * later glyph render uses. Each putText form checks the image, walks the string and passes one
 * wide character at a time to putWChar, sharing the pen position by reference so characters follow
 * each other left to right. putWChar renders a monochrome glyph, blends its set pixels into the
 * image and moves the pen on.
 */
#include "CvxText.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

CvxText::CvxText(const char* freeType) : m_library(nullptr), m_face(nullptr), m_fontSize(0, 0, 0, 0)
{
    CV_Assert(freeType != NULL);
    if (FT_Init_FreeType(&m_library) != 0)
        throw std::runtime_error("CvxText: cannot initialise FreeType");
    const FT_Error error = FT_New_Face(m_library, freeType, 0, &m_face);
    if (error != 0) {
        // The constructor is throwing, so the destructor will not run; the library is released
        // here.
        FT_Done_FreeType(m_library);
        throw std::runtime_error(std::string("CvxText: cannot open the font file ") + freeType +
                                 " (FreeType error " + std::to_string(error) + ")");
    }
    // Needs m_face open, because restoreFont calls FT_Set_Pixel_Sizes on it.
    restoreFont();
}

CvxText::~CvxText()
{
    FT_Done_Face(m_face);
    FT_Done_FreeType(m_library);
}

void CvxText::getFont(int* type, cv::Scalar* size, bool* underline, float* diaphaneity)
{
    if (type)
        *type = m_fontType;
    if (size)
        *size = m_fontSize;
    if (underline)
        *underline = m_fontUnderline;
    if (diaphaneity)
        *diaphaneity = m_fontDiaphaneity;
}

void CvxText::setFont(int* type, cv::Scalar* size, bool* underline, float* diaphaneity)
{
    if (type)
        m_fontType = *type;
    if (size) {
        // All four entries become absolute values, so a size of (-24, 0.5, 0.1, 0) is stored as
        // (24, 0.5, 0.1, 0).
        for (int k = 0; k < 4; k++)
            m_fontSize.val[k] = std::fabs(size->val[k]);
    }
    if (underline)
        m_fontUnderline = *underline;
    if (diaphaneity)
        m_fontDiaphaneity = *diaphaneity;
    // The pixel size is truncated (20.7 gives 20); a width of 0 makes FreeType use the height for
    // it.
    FT_Set_Pixel_Sizes(m_face, static_cast<FT_UInt>(static_cast<int>(m_fontSize.val[0])), 0);
}

void CvxText::restoreFont()
{
    m_fontType = 0;
    m_fontSize.val[0] = 20;
    m_fontSize.val[1] = 0.5;
    m_fontSize.val[2] = 0.1;
    m_fontSize.val[3] = 0;
    m_fontUnderline = false;
    m_fontDiaphaneity = 1.0f;
    FT_Set_Pixel_Sizes(m_face, static_cast<FT_UInt>(m_fontSize.val[0]), 0);
}

int CvxText::putText(cv::Mat& img, const char* text, cv::Point pos)
{
    return putText(img, text, pos, cv::Scalar(255, 255, 255, 0));
}

int CvxText::putText(cv::Mat& img, const wchar_t* text, cv::Point pos)
{
    return putText(img, text, pos, cv::Scalar(255, 255, 255, 0));
}

int CvxText::putText(cv::Mat& img, const char* text, cv::Point pos, cv::Scalar color)
{
    if (img.data == nullptr || text == nullptr)
        return -1;
    CV_CheckTypeEQ(img.type(), CV_8UC3, "CvxText draws on 8-bit, three-channel images");
    int i = 0;
    // i counts bytes, and a two-byte character moves it twice, so the return value is the number
    // of bytes consumed.
    for (; text[i] != '\0'; i++) {
        // Casting through unsigned char keeps bytes of 0x80 and above positive when widened.
        wchar_t wc = static_cast<unsigned char>(text[i]);
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            // A two-byte character; a lead byte right before the terminator
            // stands alone and is not read past.
            const size_t available = text[i + 1] != '\0' ? 2 : 1;
            if (mbtowc(&wc, &text[i], available) < 0)
                wc = 0;  // drawn as the font's glyph 0
            if (available == 2)
                i++;
        }
        putWChar(img, wc, pos, color);
    }
    return i;
}

int CvxText::putText(cv::Mat& img, const wchar_t* text, cv::Point pos, cv::Scalar color)
{
    if (img.data == nullptr || text == nullptr)
        return -1;
    CV_CheckTypeEQ(img.type(), CV_8UC3, "CvxText draws on 8-bit, three-channel images");
    int i = 0;
    for (; text[i] != L'\0'; i++)
        putWChar(img, text[i], pos, color);
    return i;
}

void CvxText::putWChar(cv::Mat& img, wchar_t wc, cv::Point& pos, cv::Scalar color)
{
    // With the default size (20, 0.5, 0.1), a blank is 10 pixels wide and the gap is 2 pixels.
    const double space = m_fontSize.val[0] * m_fontSize.val[1];
    const double sep = m_fontSize.val[0] * m_fontSize.val[2];

    // wc == 0 stands for a character that could not be converted: glyph 0.
    const FT_UInt index = wc == 0 ? 0 : FT_Get_Char_Index(m_face, static_cast<FT_ULong>(static_cast<long>(wc)));
    if (FT_Load_Glyph(m_face, index, FT_LOAD_DEFAULT) != 0 ||
        FT_Render_Glyph(m_face->glyph, FT_RENDER_MODE_MONO) != 0) {
        // Nothing to paint; the pen moves on as for a blank.
        pos.x += static_cast<int>(space + sep);
        return;
    }

    const FT_Bitmap& bitmap = m_face->glyph->bitmap;
    const int rows = static_cast<int>(bitmap.rows);
    const int cols = static_cast<int>(bitmap.width);
    const int pitch = bitmap.pitch;
    const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    const float p = m_fontDiaphaneity;
    const float keep = 1.0f - p;

    bool ink = false;
    for (int i = 0; i < rows; i++) {
        // Rows are addressed by pitch, which can be larger than the bytes that cols needs.
        const unsigned char* line = bitmap.buffer + static_cast<long>(i) * pitch;
        for (int j = 0; j < cols; j++) {
            // The mask 0xC0 also tests the next bit of the byte: strokes grow
            // by one pixel to the left.
            const bool painted = mono ? (line[j / 8] & (0xC0 >> (j % 8))) != 0 : line[j] >= 128;
            if (!painted)
                continue;
            ink = true;
            // The glyph's last bitmap row lands on pos.y; with 15 rows, row 0 lands on pos.y - 14.
            const int r = pos.y - (rows - 1 - i);
            const int c = pos.x + j;
            // Clipped pixels still count as ink, so a glyph partly off the image advances by its
            // full width.
            if (r < 0 || r >= img.rows || c < 0 || c >= img.cols)
                continue;
            cv::Vec3b& pixel = img.at<cv::Vec3b>(r, c);
            for (int k = 0; k < 3; k++) {
                // With p = 0.75, a channel of 100 and a colour of 255, the sum is 25 + 191.25 =
                // 216.25, which is truncated to 216.
                const double blended = pixel[k] * static_cast<double>(keep) + color.val[k] * p;
                pixel[k] = cv::saturate_cast<uchar>(static_cast<int>(blended));
            }
        }
    }

    // FreeType renders a blank as a 1 x 1 bitmap without ink; a glyph
    // without ink advances like a blank.
    const double w = ink ? cols : space;
    // A glyph 12 pixels wide advances 12 + 2 = 14 pixels with the default gap.
    pos.x += static_cast<int>(w + sep);
}
