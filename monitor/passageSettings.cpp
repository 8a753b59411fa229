#include "passageSettings.h"

#include "maskedUrl.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The characters of a host name or an IPv4 address.
const char* const HOST_NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";

const int MQTT_PORT = 1883;
const int MQTTS_PORT = 8883;

// A whole non-negative number no larger than limit, or -1.
long wholeNumber(const std::string& text, long limit)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return -1;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return value <= limit ? value : -1;
}

long numberFromEnvironment(const char* name, long fallback, long limit)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    const long number = wholeNumber(value, limit);
    if (number < 0)
        throw std::runtime_error(std::string(name) + " must be a whole number from 0 to " + std::to_string(limit) +
                                 ", not \"" + value + "\"");
    return number;
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !*name)
        return "gate";
    return name;
}

// The file's first line, without its line end. A file that gives none (a
// folder, an empty file) is a mistake: connecting without the password
// would only be refused, over and over.
std::string passwordFromFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read LPR_MQTT_PASSWORD_FILE " + path + ": " + std::strerror(errno));
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw std::runtime_error("LPR_MQTT_PASSWORD_FILE " + path + " holds no password on its first line");
    return password;
}

// The broker's certificate authority must be readable now: the TLS library
// would only say "invalid function arguments" at every connection attempt.
void requireReadableFile(const char* variable, const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || access(path.c_str(), R_OK) != 0)
        throw std::runtime_error(std::string("cannot read ") + variable + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error(std::string("cannot read ") + variable + " " + path + ": not a regular file");
}

}  // namespace

std::string MqttSettings::address() const
{
    return std::string(tls ? "mqtts" : "mqtt") + "://" + host + ":" + std::to_string(port) + "/" + topic;
}

MqttSettings parseMqttUrl(const std::string& url, const std::string& gate)
{
    MqttSettings mqtt;
    mqtt.gate = gate;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        mqtt.tls = true;
    } else {
        throw std::runtime_error("LPR_MQTT must be mqtt://HOST[:PORT]/TOPIC or mqtts://..., not \"" +
                                 maskCredentials(url) + "\"");
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    mqtt.topic = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (mqtt.topic.empty())
        mqtt.topic = "lpr/" + gate + "/passages";
    // The URL ends up in messages; credentials come from their own variables.
    // Anywhere in it an "@" may end a password typed with a "/" in it.
    if (rest.find('@') != std::string::npos)
        throw std::runtime_error("LPR_MQTT must not hold a user or password: use LPR_MQTT_USER and "
                                 "LPR_MQTT_PASSWORD_FILE");
    const size_t colon = authority.rfind(':');
    const bool bracketed = !authority.empty() && authority.front() == '[';
    const bool hasPort = colon != std::string::npos && (!bracketed || colon > authority.find(']'));
    mqtt.host = hasPort ? authority.substr(0, colon) : authority;
    // A name or IPv4 address as it stands, an IPv6 address in brackets: an
    // unbracketed "fd00::2" would otherwise be read as host "fd00:", port 2.
    if (bracketed) {
        // A link-local address may name its interface: [fe80::1%eth0].
        const std::string address = mqtt.host.size() < 3 ? "" : mqtt.host.substr(1, mqtt.host.size() - 2);
        in6_addr parsed;
        if (mqtt.host.back() != ']' || inet_pton(AF_INET6, address.substr(0, address.find('%')).c_str(), &parsed) != 1)
            throw std::runtime_error("LPR_MQTT names no valid IPv6 address in \"" + maskCredentials(url) + "\"");
        mqtt.host = address;
    } else if (mqtt.host.find_first_not_of(HOST_NAME_CHARACTERS) != std::string::npos) {
        throw std::runtime_error("LPR_MQTT names no valid host in \"" + maskCredentials(url) +
                                 "\" (a name or address; an IPv6 address goes in brackets)");
    }
    mqtt.port = mqtt.tls ? MQTTS_PORT : MQTT_PORT;
    if (hasPort) {
        const long port = wholeNumber(authority.substr(colon + 1), 65535);
        if (port <= 0)
            throw std::runtime_error("LPR_MQTT has no valid port in \"" + maskCredentials(url) + "\"");
        mqtt.port = static_cast<int>(port);
    }
    if (mqtt.host.empty())
        throw std::runtime_error("LPR_MQTT names no host in \"" + maskCredentials(url) + "\"");
    if (mqtt.topic.find_first_of("+#") != std::string::npos)
        throw std::runtime_error("LPR_MQTT: a topic to publish to cannot hold + or #: \"" + mqtt.topic + "\"");
    // The broker would refuse every publish to such a topic.
    if (mosquitto_validate_utf8(mqtt.topic.c_str(), static_cast<int>(mqtt.topic.size())) != MOSQ_ERR_SUCCESS ||
        mosquitto_pub_topic_check(mqtt.topic.c_str()) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("LPR_MQTT: the topic is not valid UTF-8 or is too long for MQTT (the gate name "
                                 "LPR_GATE is part of the default topic)");
    return mqtt;
}

PassageSettings passageSettingsFromEnvironment()
{
    PassageSettings settings;
    settings.repeat = std::chrono::seconds(numberFromEnvironment("LPR_REPEAT_S", settings.repeat.count(), 31536000));
    // Set but empty turns the journal off; unset keeps the default.
    if (const char* db = std::getenv("LPR_DB"))
        settings.journalPath = db;
    if (const char* folder = std::getenv("LPR_SNAPSHOTS"); folder && *folder)
        settings.snapshotsPath = folder;
    settings.retainDays = static_cast<int>(numberFromEnvironment("LPR_RETAIN_DAYS", settings.retainDays, 36500));

    const char* url = std::getenv("LPR_MQTT");
    if (url && *url) {
        const char* gate = std::getenv("LPR_GATE");
        settings.mqtt = parseMqttUrl(url, gate && *gate ? gate : hostName());
        if (settings.journalPath.empty())
            throw std::runtime_error("LPR_MQTT needs the journal (LPR_DB): passages wait there while the broker "
                                     "is away");
        if (const char* user = std::getenv("LPR_MQTT_USER"))
            settings.mqtt.user = user;
        if (const char* file = std::getenv("LPR_MQTT_PASSWORD_FILE"); file && *file)
            settings.mqtt.password = passwordFromFile(file);
        if (!settings.mqtt.password.empty() && settings.mqtt.user.empty())
            throw std::runtime_error("LPR_MQTT_PASSWORD_FILE needs LPR_MQTT_USER");
        if (const char* caFile = std::getenv("LPR_MQTT_CAFILE"))
            settings.mqtt.caFile = caFile;
        if (settings.mqtt.tls && !settings.mqtt.caFile.empty())
            requireReadableFile("LPR_MQTT_CAFILE", settings.mqtt.caFile);
    }
    return settings;
}
