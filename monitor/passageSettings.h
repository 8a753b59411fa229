// Where passages go: the repeat window, the journal and its photographs, and
// the MQTT broker. Read from the LPR_* variables at start-up.
#ifndef MONITOR_PASSAGESETTINGS_H
#define MONITOR_PASSAGESETTINGS_H

#include <chrono>
#include <string>

struct MqttSettings {
    std::string host;      // empty: no publishing
    int port = 0;
    bool tls = false;      // mqtts://
    std::string topic;
    std::string gate;      // this gate's name, in every message
    std::string user;      // "" for none
    std::string password;  // read from a file, never logged
    std::string caFile;    // "" for the system's certificates

    bool enabled() const { return !host.empty(); }
    // mqtt[s]://HOST:PORT/TOPIC, for messages: it never holds credentials.
    std::string address() const;
};

struct PassageSettings {
    std::chrono::seconds repeat{300};          // LPR_REPEAT_S
    std::string journalPath = "events.sqlite"; // LPR_DB; "" turns the journal off
    std::string snapshotsPath = "snapshots";   // LPR_SNAPSHOTS
    int retainDays = 90;                       // LPR_RETAIN_DAYS; 0 keeps everything
    MqttSettings mqtt;                         // LPR_MQTT and its companions
};

// mqtt://HOST[:PORT][/TOPIC] or mqtts://...; the topic defaults to
// lpr/GATE/passages. Throws std::runtime_error, naming LPR_MQTT, for another
// scheme, a missing host, a bad port or a user or password in the URL.
MqttSettings parseMqttUrl(const std::string& url, const std::string& gate);

// The settings from the environment. Throws std::runtime_error naming the
// variable that is malformed, or the password file that cannot be read.
PassageSettings passageSettingsFromEnvironment();

#endif
