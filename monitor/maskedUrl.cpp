#include "maskedUrl.h"

#include <algorithm>
#include <cctype>

namespace {

const char* const MASK = "***";

// Query parameters whose values are credentials, compared without case.
bool isSecretKey(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const secret[] = {"password", "passwd", "pwd",    "pass",    "token",     "access_token",
                                         "auth",     "key",    "apikey", "api_key", "secret",    "signature",
                                         "sig",      "user_token"};
    return std::find(std::begin(secret), std::end(secret), key) != std::end(secret);
}

std::string maskQuery(const std::string& query)
{
    std::string out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        if (!out.empty() || start > 0)
            out += '&';
        out += equals != std::string::npos && isSecretKey(pair.substr(0, equals)) ? pair.substr(0, equals + 1) + MASK
                                                                                  : pair;
        start = end + 1;
    }
    return out;
}

// A URL's scheme: a letter, then letters, digits, "+", "-" or ".", up to the
// first ":".
bool startsWithScheme(const std::string& text, size_t colon)
{
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string maskCredentials(const std::string& text)
{
    const size_t colon = text.find(':');
    if (!startsWithScheme(text, colon))
        return text;
    // The authority follows the scheme's slashes, however many were typed
    // ("rtsp:/admin:pw@..." holds a password as well as "rtsp://...").
    const size_t authorityStart = std::min(text.find_first_not_of('/', colon + 1), text.size());
    // A password typed with a "/" in it (it should be written %2F) still
    // ends at an "@": the user information runs to the last "@" before the
    // query, and a path that holds an "@" is masked too rather than risk it.
    const size_t queryStart = std::min(text.find_first_of("?#", authorityStart), text.size());
    const size_t lastAt = text.rfind('@', queryStart == 0 ? 0 : queryStart - 1);
    const size_t hostStart = lastAt != std::string::npos && lastAt >= authorityStart ? lastAt : authorityStart;
    const size_t authorityEnd = std::min(text.find_first_of("/?#", hostStart), text.size());
    std::string out = text.substr(0, authorityStart);

    // user:password@host; a password may itself hold '@', the host never does.
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        const size_t colon = userInfo.find(':');
        out += (colon == std::string::npos ? userInfo : userInfo.substr(0, colon + 1) + MASK) + authority.substr(at);
    } else {
        out += authority;
    }

    const std::string rest = text.substr(authorityEnd);
    const size_t question = rest.find('?');
    if (question == std::string::npos)
        return out + rest;
    const size_t hash = rest.find('#', question);
    const std::string query = rest.substr(question + 1, (hash == std::string::npos ? rest.size() : hash) - question - 1);
    return out + rest.substr(0, question + 1) + maskQuery(query) + (hash == std::string::npos ? "" : rest.substr(hash));
}
