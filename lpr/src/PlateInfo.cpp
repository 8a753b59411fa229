/*
 * Turns per-position class scores into plate text and a confidence: decodePlateNormal picks the
 * best table entry within each position's character range and averages the chosen scores.
 */
#include "PlateInfo.h"

#include "CharacterTable.h"

namespace pr {

std::string PlateInfo::decodePlateNormal(const std::vector<std::string>& mappingTable)
{
    std::string decode;
    for (const auto& plate : plateCoding) {
        int begin = 0, end = 0;
        switch (plate.first) {
        case CHINESE: begin = PROVINCE_FIRST; end = PROVINCE_LAST + 1; break;
        case LETTER: begin = LETTER_FIRST; end = LETTER_LAST + 1; break;
        case LETTER_NUMS: begin = DIGIT_FIRST; end = LETTER_LAST + 1; break;
        case INVALID:
        default:
            decode += "*";
            continue;
        }
        const float* prob = plate.second.ptr<float>();
        // Ties keep the lower index; INVALID positions add * and nothing to the sum, which is
        // always divided by 7.
        int best = begin;
        for (int i = begin + 1; i < end; i++)
            if (prob[i] > prob[best])
                best = i;
        decode += mappingTable[best];
        confidence += prob[best];
    }
    name = decode;
    confidence /= 7;
    return decode;
}

}  // namespace pr
