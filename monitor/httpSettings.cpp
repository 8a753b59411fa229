/*
 * Turns the LPR_HTTP variables into HttpSettings. parseHttpAddress splits the address at its last
 * colon and checks host and port with inet_pton. The frame rate is bounded by MAX_FPS, and the
 * token is read from its file and checked for characters that would break a header, a cookie or a
 * query. Every malformed value throws std::runtime_error naming the variable.
 */
#include "httpSettings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace {

const int MAX_FPS = 30;
const char* const ADDRESS_FORM = "LPR_HTTP must be ADDRESS:PORT with a numeric address (127.0.0.1:8080, "
                                 "[::1]:8080, 0.0.0.0:8080)";

bool isIPv4(const std::string& host)
{
    in_addr address;
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIPv6(const std::string& host)
{
    in6_addr address;
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// A whole number from 0 to limit, or -1.
long wholeNumber(const std::string& text, long limit)
{
    // At most nine digits and no sign or blank, so strtol cannot overflow even a 32-bit long, and
    // "", "-1" or "+5" give -1.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value <= limit ? value : -1;
}

// The file's first line without its line end and surrounding blanks.
std::string tokenFromFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read LPR_HTTP_TOKEN_FILE " + path + ": " + std::strerror(errno));
    std::string token;
    // Only the first line is read; trimming \r as well lets a file with CRLF line ends give the
    // same token.
    std::getline(file, token);
    const size_t first = token.find_first_not_of(" \t\r");
    const size_t last = token.find_last_not_of(" \t\r");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    if (token.empty())
        throw std::runtime_error("LPR_HTTP_TOKEN_FILE " + path + " holds no token on its first line");
    // The token travels in a header, a cookie and /login's query: printable
    // ASCII without blanks, quotes, commas, semicolons or backslashes, nor
    // the characters a query changes (+ reads as a blank, & and # end it,
    // % escapes, = splits it: base64's padding).
    for (const unsigned char c : token) {
        if (c <= ' ' || c >= 127 || std::strchr("\",;\\+&#%=", c))
            throw std::runtime_error("LPR_HTTP_TOKEN_FILE " + path +
                                     ": the token must be printable ASCII without blanks, quotes, commas, "
                                     "semicolons, backslashes or + & # % = (head -c 24 /dev/urandom | base64 | "
                                     "tr '+/' '-_' makes one)");
    }
    return token;
}

}  // namespace

std::string HttpSettings::address() const
{
    // A colon in host marks IPv6, since parseHttpAddress admits no other host with one: "::1" and
    // 8080 give "[::1]:8080".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

HttpSettings parseHttpAddress(const std::string& text)
{
    // The last colon is taken, so the colons inside a bracketed IPv6 address stay in host:
    // "[::1]:8080" splits into "[::1]" and "8080".
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error(std::string(ADDRESS_FORM) + ", not \"" + text + "\"");
    std::string host = text.substr(0, colon);
    const long port = wholeNumber(text.substr(colon + 1), 65535);
    if (port < 0)
        throw std::runtime_error("LPR_HTTP has no valid port (0 to 65535) in \"" + text + "\"");
    if (host == "localhost") {
        host = "127.0.0.1";
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!isIPv6(host))
            throw std::runtime_error(std::string(ADDRESS_FORM) + ", not \"" + text + "\"");
    } else if (!isIPv4(host)) {
        throw std::runtime_error(std::string(ADDRESS_FORM) + ", not \"" + text + "\"");
    }
    HttpSettings settings;
    settings.host = host;
    settings.port = static_cast<int>(port);
    return settings;
}

bool isLoopbackAddress(const std::string& host)
{
    in_addr v4;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

HttpSettings httpSettingsFromEnvironment()
{
    const char* address = std::getenv("LPR_HTTP");
    // Returning here leaves host empty, so the server is disabled and LPR_HTTP_FPS and
    // LPR_HTTP_TOKEN_FILE are not read.
    if (!address || !*address)
        return HttpSettings();
    HttpSettings settings = parseHttpAddress(address);
    if (const char* fps = std::getenv("LPR_HTTP_FPS"); fps && *fps) {
        const long value = wholeNumber(fps, MAX_FPS);
        // Below 1 covers both 0 and the -1 that wholeNumber gives for malformed text or a value
        // over 30; an empty variable keeps the default of 5.
        if (value < 1)
            throw std::runtime_error("LPR_HTTP_FPS must be a whole number from 1 to " + std::to_string(MAX_FPS) +
                                     ", not \"" + fps + "\"");
        settings.maxFps = static_cast<int>(value);
    }
    if (const char* file = std::getenv("LPR_HTTP_TOKEN_FILE"); file && *file)
        settings.token = tokenFromFile(file);
    return settings;
}
