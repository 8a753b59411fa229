// When a reading counts as a plate: the rule the monitor tracks by and the
// recognise tool reports as "accepted".
#ifndef PR_PLATEFORMAT_H
#define PR_PLATEFORMAT_H

#include <string>

namespace pr {

// Readings at or below this confidence are not accepted.
const double CONFIDENCE_THRESHOLD = 0.85;

// True when the UTF-8 text is a valid plate number: a province, a letter and
// five letters or digits, or a new-energy plate (D or F and five more), or a
// special plate ending in 挂, 学, 警, 港, 澳, 使 or 领.
bool isPlateFormat(const std::string& text);

// True when the reading is confident enough and in a valid plate format.
bool isAcceptedReading(float confidence, const std::string& text);

}  // namespace pr

#endif
