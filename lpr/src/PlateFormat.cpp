#include "PlateFormat.h"

#include <regex>

namespace pr {

namespace {

// Applied to the UTF-8 bytes with a narrow-character engine: each bracket of
// Chinese characters is the set of their bytes, and {3} takes the three
// bytes of one character.
const char* const PLATE_PATTERN =
    "^(([京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领]{3}[A-Z](([0-9]{5}[DF])|"
    "([DF]([A-HJ-NP-Z0-9])[0-9]{4})))|([京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领]{3}"
    "[A-Z][A-HJ-NP-Z0-9]{4}(([A-HJ-NP-Z0-9])|([挂学警港澳使领]{3}))))$";

}  // namespace

bool isPlateFormat(const std::string& text)
{
    static const std::regex pattern(PLATE_PATTERN, std::regex::ECMAScript);
    return std::regex_match(text, pattern);
}

bool isAcceptedReading(float confidence, const std::string& text)
{
    return static_cast<double>(confidence) > CONFIDENCE_THRESHOLD && isPlateFormat(text);
}

}  // namespace pr
