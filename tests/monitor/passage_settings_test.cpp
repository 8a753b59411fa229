// LPR_MQTT and its companions as the monitor reads them.
#include "passageSettings.h"
#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(PassageSettings, MqttUrls)
{
    struct Case {
        const char* url;
        const char* address;  // host, port and topic as understood; "" when refused
        const char* refusal;  // part of the message when refused
    };
    const std::vector<Case> cases = {
        {"mqtt://broker.example", "mqtt://broker.example:1883/lpr/north/passages", ""},
        {"mqtt://broker.example/", "mqtt://broker.example:1883/lpr/north/passages", ""},
        {"mqtt://127.0.0.1:18830/site/gates", "mqtt://127.0.0.1:18830/site/gates", ""},
        {"mqtts://broker.example/lpr", "mqtts://broker.example:8883/lpr", ""},
        {"mqtt://[::1]:1884/t", "mqtt://::1:1884/t", ""},
        {"http://broker.example/lpr", "", "LPR_MQTT must be mqtt://"},
        {"mqtt://:1883/lpr", "", "names no host"},
        {"mqtt://broker.example:99999/lpr", "", "no valid port"},
        {"mqtt://broker.example:port/lpr", "", "no valid port"},
        {"mqtt://user:secret@broker.example/lpr", "", "must not hold a user or password"},
        // A "/" typed in the password: the host would be the user's name.
        {"mqtt://lpr-north:2024/secret@127.0.0.1:18831/", "", "must not hold a user or password"},
        {"mqtt://gate:pa/secret@127.0.0.1:1883/t", "", "must not hold a user or password"},
        {"mqtt://broker.example/lpr/+/passages", "", "cannot hold + or #"},
        // A mistyped scheme or port still keeps the password out of the message.
        {"ssl://lpr-north:secret@broker.example:8883/", "", "LPR_MQTT must be mqtt://"},
        {"tcp://lpr:pa#secret@broker/x", "", "LPR_MQTT must be mqtt://"},
        {"mqtt://broker.example:99999/lpr?password=secret", "", "no valid port"},
        {"mqtt://:1883/lpr?password=secret", "", "names no host"},
        // Hosts: an IPv6 address needs its brackets; blanks are typing mistakes.
        {"mqtt://[fd00::2]/lpr", "mqtt://fd00::2:1883/lpr", ""},
        {"mqtt://fd00::2/lpr", "", "names no valid host"},
        {"mqtt://10.0.0.2 /lpr", "", "names no valid host"},
        {"mqtt://[::1/lpr", "", "no valid IPv6 address"},
        {"mqtt://[fe80::fc:ff:fe00:1%eth0]:1883/lpr", "mqtt://fe80::fc:ff:fe00:1%eth0:1883/lpr", ""},
        {"mqtt://[gate]:1883/lpr", "", "no valid IPv6 address"},
        // The broker refuses such topics on every publish.
        {"mqtt://broker.example/lpr/\xb1\xb1/passages", "", "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            const MqttSettings mqtt = parseMqttUrl(c.url, "north");
            EXPECT_STREQ(c.refusal, "");
            EXPECT_EQ(mqtt.address(), c.address);
            EXPECT_EQ(mqtt.gate, "north");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.address, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the password in a message";
        }
    }
}

TEST(PassageSettings, FromTheEnvironment)
{
    const char* names[] = {"LPR_REPEAT_S", "LPR_DB", "LPR_SNAPSHOTS", "LPR_RETAIN_DAYS", "LPR_MQTT", "LPR_GATE",
                           "LPR_MQTT_USER", "LPR_MQTT_PASSWORD_FILE", "LPR_MQTT_CAFILE"};
    for (const char* name : names)
        unsetenv(name);
    PassageSettings defaults = passageSettingsFromEnvironment();
    EXPECT_EQ(defaults.repeat.count(), 300);
    EXPECT_EQ(defaults.journalPath, "events.sqlite");
    EXPECT_EQ(defaults.snapshotsPath, "snapshots");
    EXPECT_EQ(defaults.retainDays, 90);
    EXPECT_FALSE(defaults.mqtt.enabled());

    const TemporaryFolder folder;
    const std::string passwordFile = folder / "password";
    std::ofstream(passwordFile) << "p4ss word\n";
    setenv("LPR_REPEAT_S", "5", 1);
    setenv("LPR_DB", "", 1);  // set and empty: no journal
    setenv("LPR_RETAIN_DAYS", "0", 1);
    PassageSettings set = passageSettingsFromEnvironment();
    EXPECT_EQ(set.repeat.count(), 5);
    EXPECT_EQ(set.journalPath, "");
    EXPECT_EQ(set.retainDays, 0);

    setenv("LPR_MQTT", "mqtt://127.0.0.1/lpr", 1);
    EXPECT_THROW(passageSettingsFromEnvironment(), std::runtime_error);  // MQTT needs the journal
    setenv("LPR_DB", "site.sqlite", 1);
    setenv("LPR_GATE", "south", 1);
    setenv("LPR_MQTT_USER", "gate", 1);
    setenv("LPR_MQTT_PASSWORD_FILE", passwordFile.c_str(), 1);
    set = passageSettingsFromEnvironment();
    EXPECT_EQ(set.mqtt.gate, "south");
    EXPECT_EQ(set.mqtt.user, "gate");
    EXPECT_EQ(set.mqtt.password, "p4ss word");

    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"LPR_REPEAT_S", "-1"}, {"LPR_REPEAT_S", "5s"}, {"LPR_RETAIN_DAYS", "ninety"}}) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        setenv(name, value, 1);
        try {
            passageSettingsFromEnvironment();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
        setenv(name, "5", 1);
    }
    // Password files that give no password, and certificate authorities
    // that cannot be read, stop the start naming the variable.
    const std::string emptyFile = passwordFile + ".empty";
    std::ofstream(emptyFile) << "\n";
    for (const std::string& file : {std::string("/nonexistent/password"), emptyFile, std::string("/tmp")}) {
        SCOPED_TRACE("LPR_MQTT_PASSWORD_FILE=" + file);
        setenv("LPR_MQTT_PASSWORD_FILE", file.c_str(), 1);
        try {
            passageSettingsFromEnvironment();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("LPR_MQTT_PASSWORD_FILE"), std::string::npos) << e.what();
        }
    }
    setenv("LPR_MQTT_PASSWORD_FILE", passwordFile.c_str(), 1);
    setenv("LPR_MQTT", "mqtts://127.0.0.1/lpr", 1);
    for (const char* caFile : {"/nonexistent/ca.crt", "/tmp"}) {
        SCOPED_TRACE(std::string("LPR_MQTT_CAFILE=") + caFile);
        setenv("LPR_MQTT_CAFILE", caFile, 1);
        try {
            passageSettingsFromEnvironment();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("LPR_MQTT_CAFILE"), std::string::npos) << e.what();
        }
    }
    setenv("LPR_MQTT_CAFILE", passwordFile.c_str(), 1);  // readable: taken, checked by TLS when connecting
    EXPECT_EQ(passageSettingsFromEnvironment().mqtt.caFile, passwordFile);
    for (const char* name : names)
        unsetenv(name);
}

}  // namespace
