/*
 * Decides whether a web request may pass by comparing a configured token with the bearer
 * credentials of the Authorization header and with the cookie "token", each taken out by the small
 * parsers here; the comparison looks at every byte whatever the bytes are.
 */
#include "httpAccess.h"

#include <algorithm>
#include <cctype>

namespace {

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool sameSecret(const std::string& a, const std::string& b)
{
    const size_t length = std::max(a.size(), b.size());
    // A length mismatch alone makes the answer false, while the loop still runs over the longer
    // string, with the shorter one padded by zeros.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < length; i++) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

std::string bearerToken(const std::string& authorization)
{
    const std::string value = trimmed(authorization);
    const std::string scheme = "bearer";
    // The scheme must be followed by a blank, so "Bearer" alone or "Bearerx" gives "".
    if (value.size() <= scheme.size() || (value[scheme.size()] != ' ' && value[scheme.size()] != '\t'))
        return "";
    for (size_t i = 0; i < scheme.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i])
            return "";
    }
    // "bearer  abc " gives "abc".
    return trimmed(value.substr(scheme.size()));
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name)
{
    size_t start = 0;
    // The <= lets the piece after the last ';' be examined too; the first pair whose trimmed name
    // equals name exactly wins, and a value in double quotes loses them.
    while (start <= cookieHeader.size()) {
        size_t end = cookieHeader.find(';', start);
        if (end == std::string::npos)
            end = cookieHeader.size();
        const std::string pair = trimmed(cookieHeader.substr(start, end - start));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos && trimmed(pair.substr(0, equals)) == name) {
            std::string value = trimmed(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        start = end + 1;
    }
    return "";
}

bool requestAllowed(const std::string& token, const std::string& authorization, const std::string& cookieHeader)
{
    if (token.empty())
        return true;
    // Both are compared, whichever matches, so that neither path is faster.
    const bool byHeader = sameSecret(bearerToken(authorization), token);
    const bool byCookie = sameSecret(cookieValue(cookieHeader, "token"), token);
    return byHeader || byCookie;
}
