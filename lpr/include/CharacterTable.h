// The plate characters both recognition networks score, by class index.
#ifndef PR_CHARACTERTABLE_H
#define PR_CHARACTERTABLE_H

#include <string>
#include <vector>

namespace pr {

// Class ranges of the table, first and last index of each, inclusive. The
// training scripts check their own tables against these lines: keep one
// constant per line.
const int PROVINCE_FIRST = 0;
const int PROVINCE_LAST = 30;
const int DIGIT_FIRST = 31;
const int DIGIT_LAST = 40;
const int LETTER_FIRST = 41;
const int LETTER_LAST = 64;
const int SPECIAL_FIRST = 65;
const int SPECIAL_LAST = 82;
// The sequence network's extra class after the table: no character.
const int BLANK_CLASS = 83;

// Class index -> plate character (UTF-8), SPECIAL_LAST + 1 entries.
extern const std::vector<std::string> CH_PLATE_CODE;

}  // namespace pr

#endif
