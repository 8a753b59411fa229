// Where the monitor's web page is served: LPR_HTTP, LPR_HTTP_FPS and
// LPR_HTTP_TOKEN_FILE, read at start-up.
#ifndef MONITOR_HTTPSETTINGS_H
#define MONITOR_HTTPSETTINGS_H

#include <string>

struct HttpSettings {
    std::string host;  // a numeric address; empty: no server
    int port = 0;      // 0: a free port, said on standard error when bound
    int maxFps = 5;    // stream frames per second, at most
    std::string token; // "" for none; never logged

    bool enabled() const { return !host.empty(); }
    // HOST:PORT as given to the socket, [HOST]:PORT for IPv6.
    std::string address() const;
};

// ADDRESS:PORT with a numeric IPv4 address, a bracketed IPv6 address or
// "localhost" (127.0.0.1), and a port from 0 to 65535. Throws
// std::runtime_error naming LPR_HTTP otherwise.
HttpSettings parseHttpAddress(const std::string& text);

// True for 127.0.0.0/8 and ::1: only this machine can connect.
bool isLoopbackAddress(const std::string& host);

// The settings from the environment (no server when LPR_HTTP is unset or
// empty). Throws std::runtime_error naming the variable that is malformed,
// or the token file that cannot be read or is empty.
HttpSettings httpSettingsFromEnvironment();

#endif
