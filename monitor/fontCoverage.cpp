#include "fontCoverage.h"

#include "overlay.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdexcept>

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
        if (!wide.text)
            continue;
        for (const wchar_t* c = wide.text; *c; c++) {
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
    errors << "lpr_monitor: warning: the font " << fontPath << " lacks characters of \"" << missing.front() << "\"";
    if (missing.size() > 1)
        errors << " and " << missing.size() - 1 << " other texts";
    errors << "; they are drawn as boxes. Use a font with Chinese glyphs (for example WenQuanYi Zen Hei).\n";
}
