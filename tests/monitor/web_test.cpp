// The web page's parts below HTTP: who may pass, what LPR_HTTP means, the
// latest-frame slot with real threads, and the live figures.
#include "boundedHttp.h"
#include "httpAccess.h"
#include "httpSettings.h"
#include "liveFrames.h"
#include "liveStatus.h"
#include "temporary_folder.h"
#include "webServer.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string TOKEN = "s3cr3t-Token_1";

TEST(HttpAccess, TokenFromHeaderOrCookie)
{
    struct Case {
        const char* name;
        std::string authorization, cookie;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"bearer", "Bearer " + TOKEN, "", true},
        {"scheme in any case, blanks around", "  bEaReR   " + TOKEN + " ", "", true},
        {"cookie among others", "", "lang=zh; token=" + TOKEN + "; theme=dark", true},
        {"quoted cookie", "", "token=\"" + TOKEN + "\"", true},
        {"wrong bearer, right cookie", "Bearer nope", "token=" + TOKEN, true},
        {"nothing", "", "", false},
        {"wrong last character", "Bearer " + TOKEN.substr(0, TOKEN.size() - 1) + "2", "", false},
        {"a prefix of the token", "Bearer " + TOKEN.substr(0, 5), "", false},
        {"the token and more", "Bearer " + TOKEN + "x", "", false},
        {"other scheme", "Basic " + TOKEN, "", false},
        {"no space after the scheme", "Bearer" + TOKEN, "", false},
        {"token as the scheme", TOKEN, "", false},
        {"token in another cookie", "", "xtoken=" + TOKEN + "; session=" + TOKEN, false},
        {"empty cookie", "", "token=", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestAllowed(TOKEN, c.authorization, c.cookie), c.allowed) << c.name;
    // Without a token everything passes.
    EXPECT_TRUE(requestAllowed("", "", ""));
    EXPECT_TRUE(requestAllowed("", "Bearer whatever", ""));
}

TEST(HttpAccess, SameSecretComparesWholeStrings)
{
    EXPECT_TRUE(sameSecret("", ""));
    EXPECT_TRUE(sameSecret(TOKEN, TOKEN));
    EXPECT_FALSE(sameSecret(TOKEN, ""));
    EXPECT_FALSE(sameSecret("", TOKEN));
    EXPECT_FALSE(sameSecret("abc", std::string("abc\0", 4)));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "Abc"));
}

TEST(HttpSettings, AddressesAndPorts)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* address;
    };
    for (const Case& c : {Case{"127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
                          Case{"localhost:80", "127.0.0.1", 80, "127.0.0.1:80"},
                          Case{"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
                          Case{"[::1]:8443", "::1", 8443, "[::1]:8443"},
                          Case{"[::]:65535", "::", 65535, "[::]:65535"}}) {
        const HttpSettings settings = parseHttpAddress(c.text);
        EXPECT_EQ(settings.host, c.host) << c.text;
        EXPECT_EQ(settings.port, c.port) << c.text;
        EXPECT_EQ(settings.address(), c.address) << c.text;
    }
    for (const char* bad : {"", "8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x",
                            "gate.local:8080", "::1:8080", "[::1:8080", "[gate]:8080", "127.1:8080", ":8080"}) {
        EXPECT_THROW(parseHttpAddress(bad), std::runtime_error) << bad;
        try {
            parseHttpAddress(bad);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("LPR_HTTP"), std::string::npos) << e.what();
        }
    }
}

TEST(HttpSettings, LoopbackAddresses)
{
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(isLoopbackAddress(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "128.0.0.1", "::ffff:127.0.0.1", ""})
        EXPECT_FALSE(isLoopbackAddress(host)) << host;
}

// Sets an environment variable for one scope.
class Environment {
public:
    Environment(const char* name, const std::string& value) : name(name) { setenv(name, value.c_str(), 1); }
    ~Environment() { unsetenv(name); }

private:
    const char* name;
};

std::string writeFile(const std::string& path, const std::string& content)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
    return path;
}

TEST(HttpSettings, TokenFileAndFrameRate)
{
    TemporaryFolder folder;
    Environment http("LPR_HTTP", "127.0.0.1:0");
    {
        Environment file("LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_ok", "  " + TOKEN + "\r\nsecond line\n"));
        Environment fps("LPR_HTTP_FPS", "12");
        const HttpSettings settings = httpSettingsFromEnvironment();
        EXPECT_EQ(settings.token, TOKEN);
        EXPECT_EQ(settings.maxFps, 12);
    }
    EXPECT_EQ(httpSettingsFromEnvironment().maxFps, 5);
    EXPECT_EQ(httpSettingsFromEnvironment().token, "");
    struct Bad {
        const char* variable;
        std::string value;
        const char* message;
    };
    for (const Bad& bad : {Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_empty", "\n" + TOKEN), "holds no token"},
                           Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_blank", "two words\n"), "printable ASCII"},
                           Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_semicolon", "a;b\n"), "printable ASCII"},
                           // /login?token= would read + as a blank, and & # % otherwise
                           Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_plus", "Zm9v+YmFy\n"), "+ & # % ="},
                           Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_percent", "a%20b\n"), "+ & # % ="},
                           Bad{"LPR_HTTP_TOKEN_FILE", writeFile(folder / "token_padded", "Zm9vYmFy=\n"), "+ & # % ="},
                           Bad{"LPR_HTTP_TOKEN_FILE", folder / "no_such_token", "cannot read"},
                           Bad{"LPR_HTTP_FPS", "0", "LPR_HTTP_FPS"}, Bad{"LPR_HTTP_FPS", "31", "LPR_HTTP_FPS"},
                           Bad{"LPR_HTTP_FPS", "2.5", "LPR_HTTP_FPS"}}) {
        Environment variable(bad.variable, bad.value);
        try {
            httpSettingsFromEnvironment();
            ADD_FAILURE() << bad.variable << "=" << bad.value << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
            // The message names the file, never what it holds.
            EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos) << e.what();
        }
    }
}

cv::Mat testFrame(int shade)
{
    return cv::Mat(48, 64, CV_8UC3, cv::Scalar(shade, 255 - shade, 128));
}

TEST(LiveFrames, ViewersGetTheNewestFrameAsJpeg)
{
    LiveFrames frames(1000, 2);
    frames.offer(testFrame(10));  // nobody watches: nothing is encoded
    EXPECT_EQ(frames.newestSequence(), 0u);

    auto first = frames.join();
    auto second = frames.join();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(frames.join()) << "a third viewer beyond the limit";
    EXPECT_EQ(frames.viewers(), 2);

    frames.offer(testFrame(200));
    const auto jpeg = frames.next(0, std::chrono::seconds(60));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->sequence, 1u);
    const cv::Mat decoded = cv::imdecode(jpeg->bytes, cv::IMREAD_COLOR);
    ASSERT_EQ(decoded.size(), cv::Size(64, 48));
    EXPECT_NEAR(decoded.at<cv::Vec3b>(24, 32)[0], 200, 8);

    // A place is given back when its holder lets go.
    second.reset();
    EXPECT_EQ(frames.viewers(), 1);
    EXPECT_TRUE(frames.join());
}

TEST(LiveFrames, CloseWakesWaitingViewers)
{
    LiveFrames frames(5, 8);
    auto place = frames.join();
    std::vector<std::thread> viewers;
    std::vector<int> woken(4, 0);
    for (size_t i = 0; i < woken.size(); i++) {
        viewers.emplace_back([&frames, &woken, i] {
            // Waits far longer than the test: only close() ends the wait.
            woken[i] = frames.next(0, std::chrono::hours(1)) ? 2 : 1;
        });
    }
    frames.close();
    for (std::thread& viewer : viewers)
        viewer.join();
    for (int w : woken)
        EXPECT_EQ(w, 1);
    EXPECT_TRUE(frames.isClosed());
}

TEST(LiveFrames, OffersFromTheMainLoopWhileViewersRead)
{
    // Real threads, for ThreadSanitizer: one producer offering as fast as
    // it can, viewers following the newest frame, joining and leaving.
    LiveFrames frames(1000, 8);
    std::vector<std::thread> viewers;
    std::vector<std::atomic<std::uint64_t>> last(4);
    for (auto& l : last)
        l = 0;
    auto keep = frames.join();
    for (size_t i = 0; i < last.size(); i++) {
        viewers.emplace_back([&frames, &last, i] {
            auto place = frames.join();
            std::uint64_t seen = 0;
            while (seen < 20) {
                const auto jpeg = frames.next(seen, std::chrono::seconds(60));
                if (!jpeg)
                    break;
                EXPECT_GT(jpeg->sequence, seen);
                EXPECT_FALSE(jpeg->bytes.empty());
                seen = jpeg->sequence;
            }
            last[i] = seen;
        });
    }
    std::thread producer([&frames, &last] {
        for (int i = 0; i < 100000; i++) {
            bool done = true;
            for (const auto& l : last)
                done = done && l >= 20;
            if (done)
                return;
            frames.offer(testFrame(i % 256));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (std::thread& viewer : viewers)
        viewer.join();
    producer.join();
    for (const auto& l : last)
        EXPECT_GE(l.load(), 20u);
}

TEST(LiveStatus, CameraStateAndFiguresFromTheMainLoop)
{
    LiveStatus status;
    EXPECT_EQ(status.camera(), "starting");
    EXPECT_FALSE(status.sourceLost());
    EXPECT_EQ(status.recentFps(), 0);
    status.frameSeen();
    EXPECT_EQ(status.camera(), "connected");
    EXPECT_EQ(status.recentFps(), 0) << "one frame gives no rate";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // two distinct instants
    status.frameSeen();
    EXPECT_GT(status.recentFps(), 0);
    EXPECT_LT(status.secondsSinceFrame(), LiveStatus::LOST_AFTER_S);

    MonitorSummary summary;
    summary.frames = 42;
    summary.otherPlates = {"京B00000"};
    status.publish(summary, 12.5);
    EXPECT_EQ(status.summary().frames, 42);
    EXPECT_EQ(status.summary().otherPlates, summary.otherPlates);
    EXPECT_EQ(status.recentLagMs(), 12.5);
}

// A client that trickles its request in a byte at a time restarts the read
// timeout with every byte; stopping the server must not wait for it (the
// run's report is written after the server is gone).
TEST(WebServer, StopsWhileAClientTricklesItsRequest)
{
    HttpSettings settings;
    settings.host = "127.0.0.1";
    std::ostringstream messages;
    auto server = std::make_unique<WebServer>(settings, "", messages);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // One byte every 0.2 s for a minute, unless the server ends the
    // connection first.
    std::atomic<bool> cut{false};
    std::thread trickle([&] {
        const std::string request = "GET /healthz?" + std::string(300, 'a');
        for (char c : request) {
            if (send(client, &c, 1, MSG_NOSIGNAL) != 1) {
                cut = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the request is being read

    const auto start = std::chrono::steady_clock::now();
    server.reset();
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    trickle.join();
    close(client);
    EXPECT_LT(stopSeconds, 30) << "the stop waited for the client";
    EXPECT_TRUE(cut) << "the connection outlived the server";
}

// A client connected to the server at `port`, with a send timeout so that a
// server that stops reading fails the test instead of hanging it.
int connectTo(int port)
{
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0)
        throw std::runtime_error("no socket");
    timeval timeout{10, 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return client;
}

// Sends `request` on a new connection and returns all the server answers.
std::string exchange(int port, const std::string& request)
{
    const int client = connectTo(port);
    send(client, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    close(client);
    return answer;
}

int openDescriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// What a client can make the server hold before it has shown any token:
// the library would read a request line of any length into memory and
// build an answer to a thousand byte ranges in memory.
TEST(WebServer, ClientsCannotMakeItHoldMuch)
{
    HttpSettings settings;
    settings.host = "127.0.0.1";
    settings.token = TOKEN;
    std::ostringstream messages;
    WebServer server(settings, "", messages);
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN +
                                "\r\nConnection: close\r\n\r\n";

    {
        SCOPED_TRACE("a request line that never ends is cut, not read whole");
        const int client = connectTo(server.port());
        const std::string chunk = "GET /" + std::string(1 << 20, 'a');
        size_t sent = 0;
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        close(client);
        EXPECT_LT(sent, 64u * chunk.size()) << "the server took the whole line";
        EXPECT_NE(exchange(server.port(), healthz).find("200 OK"), std::string::npos);
    }
    {
        SCOPED_TRACE("a request cut at the limit ends its connection: the rest is no request of its own");
        const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN + "\r\n\r\n";
        const std::string head = "POST /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN +
                                 "\r\nContent-Length: 40000\r\n\r\n";
        std::string body(BoundedServer::MAX_REQUEST_BYTES - head.size(), 'b');
        body += hidden;
        body.resize(40000, 'b');
        const std::string answer = exchange(server.port(), head + body);
        EXPECT_NE(answer.rfind("HTTP/1.1 4", 0), std::string::npos) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "two answers to one request: " << answer;
    }
    {
        SCOPED_TRACE("several byte ranges get the whole content, one range its bytes");
        const std::string asked = "GET /style.css HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + TOKEN +
                                  "\r\nConnection: close\r\nRange: bytes=";
        std::string manyRanges = "0-";
        for (int i = 0; i < 1000; ++i)
            manyRanges += ",0-";
        const std::string whole = exchange(server.port(), asked + manyRanges + "\r\n\r\n");
        EXPECT_EQ(whole.rfind("HTTP/1.1 200 OK", 0), 0u) << whole.substr(0, 200);
        EXPECT_EQ(whole.find("multipart/byteranges"), std::string::npos);
        const std::string part = exchange(server.port(), asked + "0-9\r\n\r\n");
        EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u) << part.substr(0, 200);
        EXPECT_NE(part.find("Content-Length: 10\r\n"), std::string::npos);
    }
}

// Connections beyond the threads and the places to wait for one are turned
// away at once, so idle clients hold no more descriptors than that; once
// they leave, others are served again. (One thread and one waiting place
// here; the web server has 32 of each.)
TEST(BoundedHttp, ConnectionsBeyondThreadsAndWaitingPlacesAreTurnedAway)
{
    BoundedServer server;
    server.new_task_queue = [] { return new BoundedThreadPool(1, 1); };
    std::promise<void> started;
    std::atomic<bool> release{false};
    server.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        started.set_value();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("done", "text/plain");
    });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&server] { server.listen_after_bind(); });

    const int before = openDescriptors();
    // The one thread is held by a request, the one waiting place by an idle
    // client; the next two are turned away.
    const int holding = connectTo(port);
    const std::string busy = "GET /busy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(holding, busy.data(), busy.size(), MSG_NOSIGNAL);
    started.get_future().wait();
    std::vector<int> clients{holding};
    for (int i = 0; i < 3; ++i)
        clients.push_back(connectTo(port));
    for (int i = 2; i < 4; ++i) {
        char answer[64] = "";
        EXPECT_GT(recv(clients[i], answer, sizeof answer - 1, 0), 0) << "client " << i;
        EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 503", 0), 0u) << "client " << i << ": " << answer;
    }
    // Those two are closed (just after their answer): the server holds the
    // first two only.
    int held = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        held = openDescriptors() - before - static_cast<int>(clients.size());
        if (held <= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(held, 2);

    // Once the thread is free, the waiting client and new ones are served.
    release = true;
    const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(clients[1], healthz.data(), healthz.size(), MSG_NOSIGNAL);
    char answer[64] = "";
    EXPECT_GT(recv(clients[1], answer, sizeof answer - 1, 0), 0);
    EXPECT_EQ(std::string(answer).rfind("HTTP/1.1 200", 0), 0u) << answer;
    for (int client : clients)
        close(client);
    EXPECT_NE(exchange(port, healthz).find("200 OK"), std::string::npos);
    server.stop();
    listener.join();
}

// A run that ends at once (a recording that cannot be read) destroys the
// server right after making it: the stop must not come before the listener
// is there to hear it, or it is lost and the destruction waits for ever.
TEST(WebServer, StopsRightAfterStarting)
{
    HttpSettings settings;
    settings.host = "127.0.0.1";
    for (int i = 0; i < 20; ++i) {
        std::ostringstream messages;
        WebServer server(settings, "", messages);
    }
}

}  // namespace
