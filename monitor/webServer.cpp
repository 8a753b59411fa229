#include "webServer.h"

#include "boundedHttp.h"
#include "connectionShutdown.h"
#include "httpAccess.h"
#include "journal.h"
#include "jsonText.h"
#include "report.h"
#include "webAssets.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

// A connection holds a thread while it is open (a browser keeps one or two
// open beside its stream for a few seconds): the stream clients, and three
// times as many for the pages' other requests.
const int THREADS = 4 * WebServer::MAX_VIEWERS;
// Accepted connections waiting for a thread; more clients wait unaccepted.
const int MAX_WAITING = THREADS;
// A client that takes no data for this long is dropped; so is one that
// sends nothing.
const int WRITE_TIMEOUT_S = 5;
const int READ_TIMEOUT_S = 5;
// Requests have no body here; anything bigger than this is refused.
const size_t MAX_PAYLOAD = 1024;
// How long the server's own connections may take to finish once it stops,
// before they are cut: a client trickling its request in a byte at a time
// would otherwise hold the stop (and the run's report) for as long as it
// likes, since each byte restarts the read timeout.
const std::chrono::seconds STOP_GRACE{1};
// How long a stream client waits for a frame before it looks whether the
// server is closing.
const std::chrono::milliseconds FRAME_WAIT{500};
// Passages per request: the default and the most.
const int DEFAULT_PASSAGES = 20;
const int MAX_PASSAGES = 200;
// A photograph larger than this is not a photograph the monitor wrote.
const std::streamoff MAX_PHOTO_BYTES = 8 << 20;
const char* const BOUNDARY = "lprframe";

const char* const CONTENT_SECURITY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string number(double value, int decimals)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << value;
    return out.str();
}

void sendText(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void sendJson(httplib::Response& res, int status, const std::string& json)
{
    res.status = status;
    res.set_content(json, "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message)
{
    sendJson(res, status, "{\"error\": " + json::jsonString(message) + "}\n");
}

const WebAsset* findAsset(const std::string& name)
{
    for (const WebAsset& asset : WEB_ASSETS) {
        if (name == asset.name)
            return &asset;
    }
    return nullptr;
}

void serveAsset(httplib::Server& server, const std::string& path, const std::string& name,
                const std::string& contentType)
{
    const WebAsset* asset = findAsset(name);
    if (!asset)
        throw std::logic_error("the web page lacks " + name);
    server.Get(path, [asset, contentType](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", CONTENT_SECURITY);
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, contentType);
    });
}

// A whole number of at most 18 digits from a query parameter, or -1.
long long queryNumber(const std::string& text)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

bool readFile(const std::string& path, std::string& content)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || size > MAX_PHOTO_BYTES)
        return false;
    file.seekg(0);
    content.resize(static_cast<size_t>(size));
    return static_cast<bool>(file.read(&content[0], size));
}

}  // namespace

// The journal, read on the server's threads through one read-only
// connection, opened at the first request (the monitor may create the file
// only after the server starts) and again after a failure.
class WebServer::JournalReader {
public:
    explicit JournalReader(std::string path) : path(std::move(path)) {}

    bool enabled() const { return !path.empty(); }

    template <typename Read>
    auto read(Read read) -> decltype(read(std::declval<Journal&>()))
    {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            if (!journal)
                journal.reset(new Journal(path, Journal::Mode::Read));
            return read(*journal);
        } catch (const JournalError&) {
            journal.reset();
            throw;
        }
    }

private:
    const std::string path;
    std::mutex mutex;
    std::unique_ptr<Journal> journal;
};

WebServer::WebServer(const HttpSettings& settings, const std::string& journalPath, std::ostream& errors)
    : settings(settings), liveFrames(settings.maxFps, MAX_VIEWERS), journal(new JournalReader(journalPath)),
      server(new BoundedServer)
{
    server->new_task_queue = [] { return new BoundedThreadPool(THREADS, MAX_WAITING); };
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, with
    // which a second monitor on the same port would share it silently.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_read_timeout(READ_TIMEOUT_S);
    server->set_write_timeout(WRITE_TIMEOUT_S);
    server->set_payload_max_length(MAX_PAYLOAD);
    server->set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                 {"Referrer-Policy", "no-referrer"},
                                 {"Cache-Control", "no-store"}});
    route();

    if (settings.port == 0)
        boundPort = server->bind_to_any_port(settings.host);
    else
        boundPort = server->bind_to_port(settings.host, settings.port) ? settings.port : -1;
    if (boundPort <= 0)
        throw std::runtime_error("LPR_HTTP: cannot listen on " + settings.address() +
                                 " (in use, or not an address of this machine)");
    HttpSettings bound = settings;
    bound.port = boundPort;
    errors << "lpr_monitor: web page at http://" << bound.address() << "/"
           << (settings.token.empty() ? "" : " (token required)") << "\n";
    if (!isLoopbackAddress(settings.host) && settings.token.empty())
        errors << "lpr_monitor: warning: LPR_HTTP " << bound.address()
               << " is reachable from other machines and no LPR_HTTP_TOKEN_FILE is set: anyone there can watch "
                  "the gate\n";
    std::promise<void> served;
    listenerEnded = served.get_future();
    listener = std::thread([this, served = std::move(served)]() mutable {
        server->listen_after_bind();
        served.set_value();
    });
    // The library's stop does nothing until its listener runs: a server
    // destroyed at once would wait for ever.
    while (!server->is_running() && listenerEnded.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
}

WebServer::~WebServer()
{
    liveFrames.close();  // stream clients leave their wait
    server->stop();      // no new connections; ends once the open ones have
    if (listenerEnded.wait_for(STOP_GRACE) != std::future_status::ready)
        shutDownConnectionsOnPort(boundPort);
    listener.join();
}

void WebServer::route()
{
    httplib::Server& http = *server;
    const std::string token = settings.token;

    http.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/login" || requestAllowed(token, req.get_header_value("Authorization"),
                                                   req.get_header_value("Cookie")))
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("WWW-Authenticate", "Bearer realm=\"lpr_monitor\"");
        sendText(res, 401, "401 Unauthorized: send \"Authorization: Bearer TOKEN\", or open /login?token=TOKEN once");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            sendText(res, res.status, res.status == 404 ? "404 Not Found" : "HTTP status " + std::to_string(res.status));
    });

    http.Get("/login", [token](const httplib::Request& req, httplib::Response& res) {
        if (token.empty()) {
            res.set_redirect("./", 303);
            return;
        }
        if (!sameSecret(req.get_param_value("token"), token)) {
            sendText(res, 401, "401 Unauthorized: wrong or missing token");
            return;
        }
        res.set_header("Set-Cookie", "token=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000");
        res.set_redirect("./", 303);
    });

    serveAsset(http, "/", "index.html", "text/html; charset=utf-8");
    serveAsset(http, "/style.css", "style.css", "text/css; charset=utf-8");
    serveAsset(http, "/app.js", "app.js", "text/javascript; charset=utf-8");

    http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        const double silent = liveStatus.secondsSinceFrame();
        if (liveStatus.sourceLost())
            sendText(res, 503, "no frame for " + number(silent, 1) + " s");
        else
            sendText(res, 200, "ok");
    });

    http.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        const MonitorSummary summary = liveStatus.summary();
        sendJson(res, 200,
                 reportJson(summary,
                            {"\"camera\": \"" + liveStatus.camera() + "\"",
                             "\"seconds_since_frame\": " + number(liveStatus.secondsSinceFrame(), 3),
                             "\"fps_recent\": " + number(liveStatus.recentFps(), 3),
                             "\"lag_recent_ms\": " + number(liveStatus.recentLagMs(), 3),
                             "\"journal_failing\": " + json::jsonString(summary.passages.journalFailure),
                             "\"stream_clients\": " + std::to_string(liveFrames.viewers()),
                             "\"stream_fps\": " + std::to_string(settings.maxFps)}));
    });

    http.Get("/stream.mjpg", [this](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<LiveFrames::Place> place = liveFrames.join();
        if (!place) {
            res.set_header("Retry-After", "5");
            sendText(res, 503, "503 Service Unavailable: " + std::to_string(MAX_VIEWERS) + " clients watch already");
            return;
        }
        auto seen = std::make_shared<std::uint64_t>(liveFrames.newestSequence());
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + BOUNDARY,
            [this, place, seen](size_t, httplib::DataSink& sink) {
                const std::shared_ptr<const JpegFrame> frame = liveFrames.next(*seen, FRAME_WAIT);
                // No frame yet: wait again, unless closing or the client has
                // gone (with the camera away nothing is written that would fail).
                if (!frame)
                    return !liveFrames.isClosed() && sink.is_writable();
                *seen = frame->sequence;
                const std::string head = std::string("--") + BOUNDARY +
                                         "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(frame->bytes.size()) + "\r\n\r\n";
                // A client that takes nothing fails here after the write timeout.
                return sink.write(head.data(), head.size()) &&
                       sink.write(reinterpret_cast<const char*>(frame->bytes.data()), frame->bytes.size()) &&
                       sink.write("\r\n", 2);
            });
    });

    http.Get("/api/passages", [this](const httplib::Request& req, httplib::Response& res) {
        if (!journal->enabled()) {
            sendError(res, 404, "the passage journal is off (LPR_DB is empty)");
            return;
        }
        PassageQuery query;
        query.limit = DEFAULT_PASSAGES;
        if (req.has_param("limit")) {
            const long long limit = queryNumber(req.get_param_value("limit"));
            if (limit < 1 || limit > MAX_PASSAGES) {
                sendError(res, 400, "limit must be a whole number from 1 to " + std::to_string(MAX_PASSAGES));
                return;
            }
            query.limit = static_cast<int>(limit);
        }
        // since: the passages after that id, oldest first; without it the newest ones.
        if (req.has_param("since")) {
            const long long since = queryNumber(req.get_param_value("since"));
            if (since < 0) {
                sendError(res, 400, "since must be a passage id (a whole number)");
                return;
            }
            query.afterId = since;
        } else {
            query.newest = true;
        }
        try {
            std::string json = "{\"passages\": [";
            journal->read([&query, &json](Journal& opened) {
                bool first = true;
                opened.visit(query, [&json, &first](const Passage& passage) {
                    json += (first ? "" : ", ") + passageJson(passage);
                    first = false;
                    return true;
                });
            });
            sendJson(res, 200, json + "]}\n");
        } catch (const JournalError& e) {
            sendError(res, 503, e.what());
        }
    });

    http.Get(R"(/api/passages/(\d{1,18})/(frame|plate)\.jpg)", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
        if (!journal->enabled()) {
            sendError(res, 404, "the passage journal is off (LPR_DB is empty)");
            return;
        }
        const long long id = queryNumber(req.matches[1]);
        const bool plate = req.matches[2] == "plate";
        std::optional<Passage> passage;
        try {
            passage = journal->read([id](Journal& opened) { return opened.passage(id); });
        } catch (const JournalError& e) {
            sendError(res, 503, e.what());
            return;
        }
        // The path comes from the journal only, never from the request.
        const std::string path = !passage ? "" : plate ? passage->platePhoto : passage->photo;
        std::string jpeg;
        if (path.empty() || !readFile(path, jpeg)) {
            sendError(res, 404, !passage ? "no passage " + std::to_string(id) : "no photograph for this passage");
            return;
        }
        res.set_content(jpeg, "image/jpeg");
    });
}
