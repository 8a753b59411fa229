// Credentials in a source's URL never reach a message.
#include "maskedUrl.h"
#include "videoSource.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(MaskCredentials, ReplacesPasswordsAndTokens)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"},
        {"rtsp://admin:p@ss:w0rd@cam/live", "rtsp://admin:***@cam/live"},  // '@' and ':' in the password
        {"http://user:pw@cam", "http://user:***@cam"},                     // no path
        {"rtsp://admin@cam/stream", "rtsp://admin@cam/stream"},             // a user alone is no secret
        {"http://cam/video.mjpg?user=admin&password=hunter2&fps=5", "http://cam/video.mjpg?user=admin&password=***&fps=5"},
        {"https://cam/live?Token=abc#top", "https://cam/live?Token=***#top"},
        {"http://u:p@cam/v?key=k", "http://u:***@cam/v?key=***"},
        {"http://cam/path/with@sign?x=1", "http://cam/path/with@sign?x=1"},  // '@' past the host is no user
        // A "/" typed in the password (it should be %2F) ends at the last '@'
        // all the same; a path holding '@' after a port is masked rather than risk it.
        {"rtsp://admin:pa/ss@10.0.0.5:554/stream1", "rtsp://admin:***@10.0.0.5:554/stream1"},
        {"mqtt://gate:pa/ss@127.0.0.1:1883/lpr/north", "mqtt://gate:***@127.0.0.1:1883/lpr/north"},
        {"http://cam:8080/a@b?token=t", "http://cam:***@b?token=***"},
        // "#" and "?" typed in a password, and an "@" in a query after a port.
        {"rtsp://admin:Pa#ss@127.0.0.1:9/stream", "rtsp://admin:***@127.0.0.1:9/stream"},
        {"rtsp://admin:Pa?ss@cam/s", "rtsp://admin:***@cam/s"},
        // An "@" or ":" in a query or fragment is no user information.
        {"http://cam:8080/v?e=a@b&password=x", "http://cam:8080/v?e=a@b&password=***"},
        {"http://127.0.0.1/snap?token=SECRET&label=gate:north@site",
         "http://127.0.0.1/snap?token=***&label=gate:north@site"},
        {"rtsp://cam/live?token=SECRET#at:x@y", "rtsp://cam/live?token=***#at:x@y"},
        {"http://cam/snap.jpg?password=my:pass@word", "http://cam/snap.jpg?password=***"},
        {"rtsp://admin:pw@127.0.0.1:9/live?name=a@b&token=SECRET", "rtsp://admin:***@127.0.0.1:9/live?name=a@b&token=***"},
        {"rtsp://[fe80::1]/live?name=gate@north", "rtsp://[fe80::1]/live?name=gate@north"},
        {"tcp://10.0.0.5:5000", "tcp://10.0.0.5:5000"},
        {"udp://@:5000", "udp://@:5000"},
        {"rtsp:/admin:Secr3t@10.0.0.5:554/stream1", "rtsp:/admin:***@10.0.0.5:554/stream1"},  // one slash typed
        {"rtsp:admin:Secr3t@10.0.0.5/stream1", "rtsp:admin:***@10.0.0.5/stream1"},            // none
        {"file:/var/video/gate.avi?token=abc", "file:/var/video/gate.avi?token=***"},
        // A password that begins with digits before its "#" or "?" is no port.
        {"rtsp://admin:2024#Gate@127.0.0.1:9/stream1", "rtsp://admin:***@127.0.0.1:9/stream1"},
        {"rtsp://admin:2024?x@cam/s", "rtsp://admin:***@cam/s"},
        {"rtsp://cam:554?channel=1", "rtsp://cam:554?channel=1"},
        // Credentials as pairs in the path, as some recorders take them.
        {"rtsp://127.0.0.1:554/user=admin&password=123456&channel=1&stream=0.sdp?real_stream",
         "rtsp://127.0.0.1:554/user=admin&password=***&channel=1&stream=0.sdp?real_stream"},
        {"http://cam/videostream.cgi?loginuse=admin&loginpas=12345", "http://cam/videostream.cgi?loginuse=admin&loginpas=***"},
        {"http://cam/live;psw=abc;ch=2?a=1;token=t", "http://cam/live;psw=***;ch=2?a=1;token=***"},
        // All after a secret key's "=" is masked when its pairs are joined by "_",
        // which the password itself may hold.
        {"rtsp://10.0.0.5:554/user=admin_password=S3cr_et_channel=1_stream=0.sdp?real_stream",
         "rtsp://10.0.0.5:554/user=admin_password=***?real_stream"},
        {"rtsp://10.0.0.5:554/user=admin&password=ab_cd&channel=1", "rtsp://10.0.0.5:554/user=admin&password=***&channel=1"},
        {"rtsp://10.0.0.5/cam_1/h264_stream?api_key=k_2&x=1", "rtsp://10.0.0.5/cam_1/h264_stream?api_key=***&x=1"},
        {"http://cam/cgi-bin/hi3510/snap.cgi?&-usr=admin&-pwd=S3cretPw", "http://cam/cgi-bin/hi3510/snap.cgi?&-usr=admin&-pwd=***"},
        // "@" and then "#" in a password.
        {"rtsp://admin:Admin@123#@192.168.1.64:554/Streaming/Channels/101",
         "rtsp://admin:***@192.168.1.64:554/Streaming/Channels/101"},
        // No path, and an "@" in the query: the host stays.
        {"rtsp://admin:pw@cam.local?owner=ops@example.com", "rtsp://admin:***@cam.local?owner=ops@example.com"},
        {"rtsp://admin:pw@cam:554?x=a@b", "rtsp://admin:***@cam:554?x=a@b"},
        // Blanks typed before a URL do not hide it.
        {" rtsp://admin:S3cret@10.0.0.5/s", " rtsp://admin:***@10.0.0.5/s"},
        {"videos/cam:1.avi", "videos/cam:1.avi"},  // a colon in a path is no scheme
        {"gate.avi", "gate.avi"},
        {"/dev/video0", "/dev/video0"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskCredentials(c.first), c.second) << c.first;
}

TEST(MaskCredentials, UserInformationLeftOutForTheJournal)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rtsp://admin:secret@cam/1?token=t", "rtsp://cam/1?token=***"},
        {"http:/admin:S3cret@127.0.0.1:18840/gate.avi", "http:/127.0.0.1:18840/gate.avi"},  // one slash typed
        {"rtsp://admin:Pa#ss@cam/s", "rtsp://cam/s"},
        {"rtsp://admin@cam/s", "rtsp://cam/s"},
        {"udp://@:5000", "udp://@:5000"},
        {"http://cam/path/with@sign", "http://cam/path/with@sign"},
        {"rtsp://admin:pw@127.0.0.1:9/live?name=a@b&token=SECRET", "rtsp://127.0.0.1:9/live?name=a@b&token=***"},
        {"http://cam:8080/v?e=a@b&password=x", "http://cam:8080/v?e=a@b&password=***"},
        {"rtsp://admin:2024#Gate@127.0.0.1:9/stream1", "rtsp://127.0.0.1:9/stream1"},
        {"rtsp://admin:Admin@123#@192.168.1.64:554/s", "rtsp://192.168.1.64:554/s"},
        {"rtsp://admin:pw@cam.local?owner=ops@example.com", "rtsp://cam.local?owner=ops@example.com"},
        {"rtsp://cam/user=admin&password=123456&channel=1", "rtsp://cam/user=admin&password=***&channel=1"},
        {"gate.avi", "gate.avi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withoutUserInfo(c.first), c.second) << c.first;
}

TEST(MaskCredentials, SourceNameIsMasked)
{
    EXPECT_EQ(parseVideoSource("rtsp://admin:secret@cam/1").name(), "rtsp://admin:***@cam/1");
    EXPECT_EQ(parseVideoSource("rtsp://admin:secret@cam/1").location, "rtsp://admin:secret@cam/1");  // opened as given
}

}  // namespace
