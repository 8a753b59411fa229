/*
 * Finds which of a list of UTF-8 texts a font cannot fully draw, and warns about them.
 * textsMissingGlyphs opens the font with FreeType, converts each text to wide characters through
 * WideText and asks the face for each character's glyph index. warnAboutMissingGlyphs turns that
 * result into one warning line, passing the named text through printable first so that a whitelist
 * entry cannot put control characters on the terminal.
 */
#include "fontCoverage.h"

#include "overlay.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <stdexcept>

namespace {

// text as it may be printed: control characters and the marks that turn a
// line's direction are written as <U+XXXX>, so that a text from the
// whitelist cannot drive the terminal or the service's journal.
std::string printable(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        size_t length = 0;  // of the UTF-8 sequence to escape; 0: none
        if (c < 0x20 || c == 0x7f) {
            length = 1;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            code = static_cast<unsigned char>(text[i + 1]);  // C1 controls, U+0080 to U+009F
            length = 2;
        } else if (c == 0xe2 && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xc0) == 0x80) {
            // A three-byte sequence led by 0xE2 lies from U+2000 to U+2FFF, so only the low six
            // bits of the two continuation bytes are added: E2 80 AE gives 0x202E, written
            // "<U+202E>".
            const unsigned value = 0x2000 + ((static_cast<unsigned char>(text[i + 1]) & 0x3f) << 6) +
                                   (static_cast<unsigned char>(text[i + 2]) & 0x3f);
            if ((value >= 0x202a && value <= 0x202e) || (value >= 0x2066 && value <= 0x2069) || value == 0x200e ||
                value == 0x200f) {
                code = value;
                length = 3;
            }
        }
        if (length == 0) {
            out += text[i];
            continue;
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "<U+%04X>", code);
        out += escaped;
        // The loop's own increment skips one byte, so this skips the rest of the escaped sequence.
        i += length - 1;
    }
    return out;
}

}  // namespace

std::vector<std::string> textsMissingGlyphs(const std::string& fontPath, const std::vector<std::string>& texts)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        throw std::runtime_error("cannot initialise FreeType");
    FT_Face face = nullptr;
    if (FT_New_Face(library, fontPath.c_str(), 0, &face) != 0) {
        FT_Done_FreeType(library);
        throw std::runtime_error("cannot open the font " + fontPath);
    }
    std::vector<std::string> missing;
    for (const std::string& text : texts) {
        WideText wide(text);
        // A text WideText cannot convert is skipped, so it is never reported as missing.
        if (!wide.text)
            continue;
        for (const wchar_t* c = wide.text; *c; c++) {
            // Blanks are not checked, and glyph index 0 is FreeType's answer for a character the
            // face has no glyph for; each text is listed at most once, at its first missing
            // character.
            if (*c != L' ' && FT_Get_Char_Index(face, static_cast<FT_ULong>(*c)) == 0) {
                missing.push_back(text);
                break;
            }
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return missing;
}

void warnAboutMissingGlyphs(const std::string& fontPath, const std::vector<std::string>& texts, std::ostream& errors)
{
    const std::vector<std::string> missing = textsMissingGlyphs(fontPath, texts);
    if (missing.empty())
        return;
    // Only the first text is named; the others are only counted.
    errors << "lpr_monitor: warning: the font " << fontPath << " lacks characters of \"" << printable(missing.front())
           << "\"";
    if (missing.size() > 1)
        errors << " and " << missing.size() - 1 << " other texts";
    errors << "; they are drawn as boxes. Use a font with Chinese glyphs (for example WenQuanYi Zen Hei).\n";
}
