#include "PlateInfo.h"

namespace pr {

std::string PlateInfo::decodePlateNormal(const std::vector<std::string>& mappingTable)
{
    std::string decode;
    for (const auto& plate : plateCoding) {
        int begin = 0, end = 0;
        switch (plate.first) {
        case CHINESE: begin = 0; end = 31; break;
        case LETTER: begin = 41; end = 65; break;
        case LETTER_NUMS: begin = 31; end = 65; break;
        case INVALID:
        default:
            decode += "*";
            continue;
        }
        const float* prob = plate.second.ptr<float>();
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
