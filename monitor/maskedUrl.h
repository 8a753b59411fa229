// Source names as they may be shown: in messages, the report, the events.
#ifndef MONITOR_MASKEDURL_H
#define MONITOR_MASKEDURL_H

#include <string>

// text with the secrets of a URL replaced by "***": the password of its
// user information (rtsp://admin:***@host/...) and the values of query
// parameters that carry credentials (token, password, key, ...). Anything
// that is not a URL is returned as it is.
std::string maskCredentials(const std::string& text);

// text as maskCredentials shows it, with the user information left out
// altogether (rtsp://host/...): what the journal, the page and the broker
// name as a passage's source.
std::string withoutUserInfo(const std::string& text);

#endif
