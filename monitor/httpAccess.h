// Who may use the web page: with a token set, a request must carry it as
// "Authorization: Bearer TOKEN" or in the cookie "token" that /login sets.
#ifndef MONITOR_HTTPACCESS_H
#define MONITOR_HTTPACCESS_H

#include <string>

// True when a equals b, in a time that depends on their lengths only, so
// that the answer's timing tells nothing about how much of a guess was right.
bool sameSecret(const std::string& a, const std::string& b);

// The credentials of "Bearer CREDENTIALS" (the scheme in any case), or ""
// for another scheme or none.
std::string bearerToken(const std::string& authorization);

// The value of the cookie name in a Cookie header ("a=1; token=x"), or "".
std::string cookieValue(const std::string& cookieHeader, const std::string& name);

// Whether a request with these headers may pass: always without a token;
// with one, when the bearer credentials or the cookie "token" match it.
bool requestAllowed(const std::string& token, const std::string& authorization, const std::string& cookieHeader);

#endif
