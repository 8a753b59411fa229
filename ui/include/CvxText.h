// Draws text onto 8-bit, three-channel images with a TrueType font through
// FreeType; the image library's own text drawing has no Chinese glyphs.
// Each character is rendered as a monochrome glyph and blended into the
// image pixel by pixel. No glyph cache, kerning, baseline or line breaking:
// every character stands with its ink bottom on the pen's row.
#ifndef CVX_TEXT_H
#define CVX_TEXT_H

#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/core.hpp>

class CvxText {
public:
    // Opens face 0 of the TrueType file freeType and applies the default
    // settings. The process locale is left alone: a program sets it once,
    // before it starts threads (setlocale is not safe against them).
    // Throws std::runtime_error naming the file when it cannot be opened.
    explicit CvxText(const char* freeType);
    virtual ~CvxText();

    CvxText(const CvxText&) = delete;
    CvxText& operator=(const CvxText&) = delete;

    // Copies each setting to the place its pointer names; null pointers skip.
    void getFont(int* type, cv::Scalar* size = nullptr, bool* underline = nullptr, float* diaphaneity = nullptr);

    // Stores each setting whose pointer is not null (the size as absolute
    // values), then re-applies the pixel size m_fontSize[0].
    // size: [0] glyph pixel size, [1] blank width and [2] gap after each
    // character, both as fractions of [0]. diaphaneity: weight of the text
    // colour in the blend (1 paints the colour, 0 leaves the image).
    void setFont(int* type, cv::Scalar* size = nullptr, bool* underline = nullptr, float* diaphaneity = nullptr);

    // Defaults: type 0, size (20, 0.5, 0.1, 0), no underline, diaphaneity 1.
    void restoreFont();

    // pos is the left edge and bottom row of the text. Return -1 when img has
    // no pixels or text is null. The wide-string forms return the number of
    // characters drawn; the multibyte forms return the bytes consumed (a byte
    // of 0x80 or above starts a two-byte character converted with mbtowc).
    // Without a colour the text is white.
    int putText(cv::Mat& img, const char* text, cv::Point pos);
    int putText(cv::Mat& img, const wchar_t* text, cv::Point pos);
    int putText(cv::Mat& img, const char* text, cv::Point pos, cv::Scalar color);
    int putText(cv::Mat& img, const wchar_t* text, cv::Point pos, cv::Scalar color);

private:
    // Draws one character at pos and advances pos.x.
    void putWChar(cv::Mat& img, wchar_t wc, cv::Point& pos, cv::Scalar color);

    FT_Library m_library;
    FT_Face m_face;
    int m_fontType;
    cv::Scalar m_fontSize;
    bool m_fontUnderline;
    float m_fontDiaphaneity;
};

#endif
