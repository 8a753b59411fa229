// The gate in a browser: the monitor's page, its live picture as MJPEG and
// a small JSON API, served on threads of their own (LPR_HTTP). Recognition
// only hands frames and figures over (see LiveFrames, LiveStatus) and never
// waits for a client.
//
//   /                          the page (monitor/web/, compiled in)
//   /stream.mjpg               the annotated frames, multipart JPEG
//   /api/status                the report's figures now, with the camera's state
//   /api/passages?since=&limit= passages from the journal
//   /api/passages/ID/frame.jpg, /api/passages/ID/plate.jpg  their photographs
//   /healthz                   200 while frames arrive, 503 when the source is lost
//   /login?token=              sets the token cookie (with LPR_HTTP_TOKEN_FILE)
#ifndef MONITOR_WEBSERVER_H
#define MONITOR_WEBSERVER_H

#include "httpSettings.h"
#include "liveFrames.h"
#include "liveStatus.h"

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

class WebServer {
public:
    // At most this many stream clients at once; the next one gets 503.
    static constexpr int MAX_VIEWERS = 8;

    // Binds to the settings' address (throws std::runtime_error naming
    // LPR_HTTP when it cannot), says where on errors (warning when it is not
    // loopback and there is no token) and serves until destroyed; the
    // destructor returns within about a second of grace plus what a response
    // in hand needs, cutting connections still open by then. Passages
    // are read from the journal at journalPath ("" when it is off).
    WebServer(const HttpSettings& settings, const std::string& journalPath, std::ostream& errors);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    LiveFrames& frames() { return liveFrames; }
    LiveStatus& status() { return liveStatus; }
    int port() const { return boundPort; }

private:
    class JournalReader;
    void route();

    const HttpSettings settings;
    LiveFrames liveFrames;
    LiveStatus liveStatus;
    std::unique_ptr<JournalReader> journal;
    std::unique_ptr<httplib::Server> server;
    int boundPort = 0;
    std::thread listener;
    std::future<void> listenerEnded;
};

#endif
