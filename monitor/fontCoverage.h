// Whether a font can draw the monitor's texts: a font without Chinese glyphs
// draws boxes, which says nothing to an operator.
#ifndef MONITOR_FONTCOVERAGE_H
#define MONITOR_FONTCOVERAGE_H

#include <ostream>
#include <string>
#include <vector>

// The texts (UTF-8) with at least one character that the font at fontPath
// has no glyph for, in the order given. Throws std::runtime_error naming the
// font when it cannot be opened.
std::vector<std::string> textsMissingGlyphs(const std::string& fontPath, const std::vector<std::string>& texts);

// Warns once on errors when any of texts cannot be drawn with the font.
void warnAboutMissingGlyphs(const std::string& fontPath, const std::vector<std::string>& texts, std::ostream& errors);

#endif
