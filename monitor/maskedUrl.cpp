#include "maskedUrl.h"

#include <algorithm>
#include <cctype>

namespace {

const char* const MASK = "***";

// Keys of "key=value" pairs whose values are credentials, compared without
// case and without the leading "-" some cameras put before them ("-pwd=").
bool isSecretKey(std::string key)
{
    key.erase(0, key.find_first_not_of('-'));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const secret[] = {"password", "passwd", "pwd",    "pass",    "token",     "access_token",
                                         "auth",     "key",    "apikey", "api_key", "secret",    "signature",
                                         "sig",      "user_token", "loginpas", "psw"};
    return std::find(std::begin(secret), std::end(secret), key) != std::end(secret);
}

// pair ("key=value") with its value masked when its key is secret. Some
// recorders join their pairs with "_" ("user=admin_password=..._channel=1"):
// a secret key may also follow a "_", and then all that follows its "=" is
// masked, as its value may hold "_" too.
std::string maskPair(const std::string& pair)
{
    for (size_t keyStart = 0; keyStart < pair.size();) {
        const size_t equals = pair.find('=', keyStart);
        if (equals == std::string::npos)
            break;
        if (isSecretKey(pair.substr(keyStart, equals - keyStart)))
            return pair.substr(0, equals + 1) + MASK;
        const size_t underscore = pair.find('_', keyStart);
        if (underscore == std::string::npos)
            break;
        keyStart = underscore + 1;
    }
    return pair;
}

// text with the values of its secret "key=value" pairs masked; pairs are
// separated by any of the separators, which are kept.
std::string maskPairs(const std::string& text, const char* separators)
{
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of(separators, start), text.size());
        out += maskPair(text.substr(start, end - start));
        if (end < text.size())
            out += text[end];
        start = end + 1;
    }
    return out;
}

// Blanks typed before a URL do not make it a file name.
const char* const BLANKS = " \t\r\n";

// A URL's scheme, from begin: a letter, then letters, digits, "+", "-" or
// ".", up to the first ":".
bool startsWithScheme(const std::string& text, size_t begin, size_t colon)
{
    if (colon == std::string::npos || begin >= colon || !std::isalpha(static_cast<unsigned char>(text[begin])))
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin),
                       text.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Where a URL's user information lies: [start, at), with at the "@" that
// ends it; nothing when text is no URL or holds none. A password may hold
// any character, typed unescaped, "@", ":", "/", "?" and "#" among them.
struct UserInfo {
    size_t start = std::string::npos;
    size_t at = std::string::npos;
    bool found() const { return at != std::string::npos; }
};

// Whether text, from a URL's authority up to its first "?" or "#", begins
// as "user:password" would: a ":" before any "/", and not followed by a
// port (digits up to a "/"). Digits up to the "?" or "#" are taken for a
// password that begins with digits ("admin:2024#Gate@host"), rather than
// risk it.
bool beginsWithPassword(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find('/') < colon || (!text.empty() && text[0] == '['))
        return false;
    const size_t digitsEnd = text.find_first_not_of("0123456789", colon + 1);
    return digitsEnd == std::string::npos || text[digitsEnd] != '/';
}

UserInfo findUserInfo(const std::string& text)
{
    UserInfo info;
    const size_t begin = std::min(text.find_first_not_of(BLANKS), text.size());
    const size_t colon = text.find(':', begin);
    if (!startsWithScheme(text, begin, colon))
        return info;
    // The authority follows the scheme's slashes, however many were typed
    // ("rtsp:/admin:pw@..." holds a password as well as "rtsp://...").
    info.start = std::min(text.find_first_not_of('/', colon + 1), text.size());
    const size_t query = std::min(text.find_first_of("?#", info.start), text.size());
    const size_t hostEnd = std::min(text.find_first_of("/?#", info.start), text.size());
    // The usual case, and a password holding "@" or "/": the last "@"
    // before the query. Past the host it ends a password only when a ":"
    // comes before the host's end; "host:port/path@..." is taken as one
    // rather than risk it, "/path/with@sign" is not.
    const size_t at = query == 0 ? std::string::npos : text.rfind('@', query - 1);
    if (at != std::string::npos && at >= info.start) {
        // A password holding "@" and then "#" or "?" ("admin:Admin@123#@host"):
        // an "@" after the "#" and before any "/" is the one that ends it,
        // unless a query's "=" or "&" comes first ("?owner=ops@example.com").
        const size_t later = text.find('@', query);
        if (later != std::string::npos && text.find('/', info.start) > later &&
            text.find_first_of("=&", query) > later)
            info.at = later;
        else if (at < hostEnd || text.find(':', info.start) < hostEnd)
            info.at = at;
        return info;
    }
    // A password holding "?" or "#": what comes before it reads as
    // "user:pass", and the first "@" after it ends it.
    if (query < text.size() && beginsWithPassword(text.substr(info.start, query - info.start)))
        info.at = text.find('@', query);
    return info;
}

}  // namespace

std::string withoutUserInfo(const std::string& text)
{
    const UserInfo info = findUserInfo(text);
    // not an empty one, as in udp://@:5000
    if (!info.found() || info.at == info.start)
        return maskCredentials(text);
    return maskCredentials(text.substr(0, info.start) + text.substr(info.at + 1));
}

std::string maskCredentials(const std::string& text)
{
    const UserInfo info = findUserInfo(text);
    if (info.start == std::string::npos)  // no URL
        return text;
    std::string out = text.substr(0, info.start);
    size_t hostStart = info.start;
    if (info.found()) {
        const std::string userInfo = text.substr(info.start, info.at - info.start);
        const size_t userColon = userInfo.find(':');
        out += (userColon == std::string::npos ? userInfo : userInfo.substr(0, userColon + 1) + MASK) + "@";
        hostStart = info.at + 1;
    }
    const size_t authorityEnd = std::min(text.find_first_of("/?#", hostStart), text.size());
    out += text.substr(hostStart, authorityEnd - hostStart);

    // Some cameras take their credentials as "key=value" pairs in the path
    // ("/user=admin&password=...&channel=1", "/user=admin_password=..."),
    // the others in the query.
    const std::string rest = text.substr(authorityEnd);
    const size_t question = std::min(rest.find('?'), rest.size());
    out += maskPairs(rest.substr(0, question), "/&;");
    if (question == rest.size())
        return out;
    const size_t hash = rest.find('#', question);
    const std::string query = rest.substr(question + 1, (hash == std::string::npos ? rest.size() : hash) - question - 1);
    return out + "?" + maskPairs(query, "&;") + (hash == std::string::npos ? "" : rest.substr(hash));
}
