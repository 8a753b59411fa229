// JSON string quoting for the programs' machine-readable output.
#ifndef COMMON_JSONTEXT_H
#define COMMON_JSONTEXT_H

#include <cstdio>
#include <string>

namespace util {

// text as a quoted JSON string; UTF-8 passes through, control bytes are escaped.
inline std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace util

#endif
