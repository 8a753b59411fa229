#include "mqttPublisher.h"

#include "journal.h"
#include "jsonText.h"
#include "videoSource.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

const int KEEPALIVE_SECONDS = 30;
// Messages sent but not yet acknowledged; more wait in the journal.
const int MAX_IN_FLIGHT = 20;
// How long one turn of the network loop waits for the socket.
const int LOOP_WAIT_MS = 100;
// Between attempts to open a journal that cannot be opened yet.
const std::chrono::seconds JOURNAL_RETRY{1};
const char* const SYSTEM_CERTIFICATES = "/etc/ssl/certs";
// After the broker refused a passage (its access list, a topic it does not
// take), the passages wait this long before they are offered again: the
// refusal lasts until someone changes the broker's settings.
const std::chrono::seconds AFTER_REFUSAL{60};
// How often the passages still waiting are counted for the live figures.
const std::chrono::seconds WAITING_COUNT_EVERY{1};
// How long the stop waits past the grace for the thread to end, before it
// leaves it in whatever holds it (a name lookup that nothing interrupts).
const std::chrono::seconds END_WAIT{1};

// One connection to the broker, with a client of its own: a new connection
// starts from what the journal says was delivered, so nothing that a broken
// session still held is sent twice by the library as well.
struct Connection {
    mosquitto* client = nullptr;
    bool connected = false;
    int refused = 0;                           // the broker's refusal code
    std::uint32_t maxPacket = 0;               // the largest packet the broker takes; 0: no limit said
    std::map<int, std::int64_t> inFlight;      // message id -> passage id
    std::vector<int> acknowledged;             // message ids, as the broker acknowledged them
    std::vector<std::pair<int, int>> rejected; // message id and reason, as the broker refused them

    ~Connection()
    {
        if (client) {
            mosquitto_disconnect(client);
            mosquitto_destroy(client);
        }
    }
};

void onConnect(mosquitto*, void* data, int code, int, const mosquitto_property* properties)
{
    auto* connection = static_cast<Connection*>(data);
    connection->connected = code == 0;
    connection->refused = code;
    std::uint32_t maxPacket = 0;
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false))
        connection->maxPacket = maxPacket;
}

// The size of the QoS 1 PUBLISH packet that carries payloadSize bytes to
// topic: fixed header with its variable-length count, topic, packet id,
// the (empty) properties of MQTT 5, payload. Checked against the broker's
// limit here because the library's own check counts one byte short, and
// a packet it then finds too large aborts the process.
std::size_t publishPacketSize(std::size_t topicSize, std::size_t payloadSize, int protocol)
{
    const std::size_t remaining = 2 + topicSize + 2 + (protocol == MQTT_PROTOCOL_V5 ? 1 : 0) + payloadSize;
    std::size_t countBytes = 1;
    for (std::size_t rest = remaining; rest >= 128; rest /= 128)
        ++countBytes;
    return 1 + countBytes + remaining;
}

// MQTT 5 acknowledges a message with a reason: one of 0x80 or above is a
// refusal (0x87: not authorised), which MQTT 3.1.1 could not tell from
// delivery at all.
void onPublish(mosquitto*, void* data, int messageId, int reason, const mosquitto_property*)
{
    auto* connection = static_cast<Connection*>(data);
    if (reason >= 0x80)
        connection->rejected.emplace_back(messageId, reason);
    else
        connection->acknowledged.push_back(messageId);
}

// The library's words for code, without their full stop. It has none for
// a broker that accepts the connection and never answers.
std::string failure(int code)
{
    if (code == MOSQ_ERR_KEEPALIVE)
        return "the broker did not answer within the keepalive interval";
    std::string text = code == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(code);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

}  // namespace

std::string mqttMessage(const Passage& passage, const std::string& gate)
{
    return "{\"gate\": " + json::jsonString(gate) + ", " + passageJson(passage).substr(1);
}

struct MqttPublisher::Shared {
    Shared(const MqttSettings& settings, const std::string& journalPath, std::ostream& errors)
        : settings(settings), journalPath(journalPath), errors(errors),
          startMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count())
    {
    }

    void run();

    const MqttSettings settings;
    const std::string journalPath;
    std::ostream& errors;
    // Passages journaled since then are this run's: taken before the
    // thread starts, however late it is scheduled.
    const std::int64_t startMs;

    std::mutex mutex;
    std::condition_variable wake;
    bool newPassages = false;
    bool stopping = false;
    MonitorClock::time_point deadline{};
    std::condition_variable endedChanged;
    bool ended = false;

    std::atomic<long> sentCount{0};
    std::atomic<long> waitingCount{0};
};

MqttPublisher::MqttPublisher(const MqttSettings& settings, const std::string& journalPath, std::ostream& errors)
    : shared(std::make_shared<Shared>(settings, journalPath, errors))
{
    mosquitto_lib_init();
    thread = std::thread([shared = shared] {
        shared->run();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->ended = true;
        shared->endedChanged.notify_all();
    });
}

MqttPublisher::~MqttPublisher()
{
    finish(std::chrono::milliseconds(0));
    // Not while a thread left behind may be inside the library.
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->ended)
        mosquitto_lib_cleanup();
}

long MqttPublisher::sent() const
{
    return shared->sentCount;
}

long MqttPublisher::waiting() const
{
    return shared->waitingCount;
}

void MqttPublisher::notify()
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->newPassages = true;
    shared->wake.notify_all();
}

void MqttPublisher::finish(std::chrono::milliseconds grace)
{
    if (!thread.joinable())
        return;
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->stopping) {
        shared->stopping = true;
        shared->deadline = MonitorClock::now() + grace;
    }
    shared->wake.notify_all();
    if (shared->endedChanged.wait_until(lock, shared->deadline + END_WAIT, [this] { return shared->ended; })) {
        lock.unlock();
        thread.join();
        return;
    }
    lock.unlock();
    // Held in a name lookup of the broker's host (the library's connect
    // makes one, and nothing interrupts it) or another call that does not
    // return: the run ends without it. What waits is counted here.
    thread.detach();
    shared->errors << ("lpr_monitor: the MQTT publisher did not stop within " +
                       std::to_string(END_WAIT.count()) + " s of its grace (the broker's host name is still "
                       "being looked up?); passages wait in the journal\n");
    try {
        const Journal journal(shared->journalPath, Journal::Mode::Read);
        const std::optional<std::int64_t> delivered = journal.delivered(shared->settings.address());
        shared->waitingCount = journal.countAfter(delivered ? *delivered : journal.lastIdBefore(shared->startMs));
    } catch (const JournalError&) {
        // the last count stands
    }
}

void MqttPublisher::Shared::run()
{
    const std::string address = settings.address();
    std::unique_ptr<Journal> journal;
    bool started = false;        // delivered and queued were read from the journal
    std::int64_t delivered = 0;  // every passage up to this id reached the broker
    std::int64_t queued = 0;     // every passage up to this id was handed to the client
    std::map<std::int64_t, bool> unacknowledged;  // passage id -> acknowledged, from delivered + 1
    std::unique_ptr<Connection> connection;
    ReconnectDelay delay;
    MonitorClock::time_point nextAttempt = MonitorClock::now();
    // A refused passage waits out AFTER_REFUSAL even at the stop: it would
    // only be refused again. A reconnection does not: see below.
    bool heldAfterRefusal = false;
    bool attemptedAtStop = false;
    bool saidOutage = false;
    bool saidRefusal = false;
    std::int64_t refusedPassage = 0;  // the passage of the refusal said, said again once it is past
    // After a passage could not be handed to the client (too large for the
    // broker, a QoS it does not take), none is handed over before this time;
    // the connection stays, and what is in flight is acknowledged as usual.
    MonitorClock::time_point holdUntil{};
    bool everConnected = false;
    // MQTT 5 until a broker says it speaks only an older version.
    int protocol = MQTT_PROTOCOL_V5;

    // Waits until the time, a new passage or the stop; true when stopping.
    const auto waitUntil = [this](MonitorClock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_until(lock, until, [this] { return stopping || newPassages; });
        newPassages = false;
        return stopping;
    };
    const auto stopNow = [&]() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopping)
            return false;
        bool caughtUp = false;
        try {
            caughtUp = journal && unacknowledged.empty() && journal->countAfter(queued) == 0;
        } catch (const JournalError&) {
            return true;  // nothing more can be read to send; the monitor reports the journal
        }
        return caughtUp || MonitorClock::now() >= deadline;
    };
    // A passage not taken (the broker refused it, or it cannot be sent to
    // this broker): said once, until the passages are past it.
    const auto sayRefusal = [&](std::int64_t passageId, const std::string& what) {
        if (saidRefusal)
            return;
        errors << ("lpr_monitor: " + what + "; passages wait in the journal and are offered again every " +
                   std::to_string(AFTER_REFUSAL.count()) + " s\n");
        saidRefusal = true;
        refusedPassage = passageId;
    };
    const auto dropConnection = [&](const std::string& reason) {
        if (!saidOutage) {
            errors << (std::string("lpr_monitor: ") + (everConnected ? "lost" : "cannot reach") +
                       " the MQTT broker " + address + ": " + reason +
                       "; passages wait in the journal and are sent when it is back\n");
            saidOutage = true;
        }
        connection.reset();
        unacknowledged.clear();
        queued = delivered;
        nextAttempt = MonitorClock::now() + delay.next();
        heldAfterRefusal = false;
    };

    // The waiting passages, for the live figures: counted at most once a
    // second, not at every turn of the network loop.
    MonitorClock::time_point nextCount{};
    const auto countWaiting = [&]() {
        nextCount = MonitorClock::now() + WAITING_COUNT_EVERY;
        try {
            if (journal && started)
                waitingCount = journal->countAfter(delivered);
        } catch (const JournalError&) {
            // the monitor reports the journal's failure
        }
    };

    while (!stopNow()) {
        if (MonitorClock::now() >= nextCount)
            countWaiting();
        if (!journal || !started) {
            try {
                // Never made here: a journal moved aside while the monitor
                // runs must not get a new file at its path (it would share
                // the moved file's WAL). Once open, it is kept.
                if (!journal)
                    journal.reset(new Journal(journalPath, Journal::Mode::Update));
                // A first run against this broker starts with the passages
                // of this run: older ones are history, not news. Passages
                // that no broker or topic named before has taken (settings
                // just corrected) are news: they go here. Those that one
                // has taken are not sent again.
                const std::optional<std::int64_t> known = journal->delivered(address);
                const std::optional<std::int64_t> elsewhere = journal->furthestDelivered();
                delivered = known ? *known
                                  : std::min(journal->lastIdBefore(startMs),
                                             elsewhere ? *elsewhere : std::numeric_limits<std::int64_t>::max());
                if (!known)
                    journal->setDelivered(address, delivered);
                queued = delivered;
                started = true;
            } catch (const JournalError&) {
                // the monitor says why; try again shortly
                if (waitUntil(MonitorClock::now() + JOURNAL_RETRY))
                    break;
                continue;
            }
        }
        if (!connection) {
            const MonitorClock::time_point now = MonitorClock::now();
            if (now < nextAttempt) {
                MonitorClock::time_point stopAt{};
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (stopping)
                        stopAt = deadline;
                }
                if (stopAt == MonitorClock::time_point{}) {
                    waitUntil(nextAttempt);
                } else if (!heldAfterRefusal && !attemptedAtStop) {
                    // The run ends while a connection is being made again
                    // (the broker may be back, or the last write broke): one
                    // attempt now, not after the growing delay, and more
                    // while the grace lasts.
                    attemptedAtStop = true;
                    nextAttempt = now;
                } else if (nextAttempt < stopAt) {
                    std::this_thread::sleep_until(nextAttempt);
                } else {
                    break;
                }
                continue;
            }
            connection.reset(new Connection);
            const std::string clientId = "lpr_monitor-" + settings.gate + "-" + std::to_string(getpid());
            connection->client = mosquitto_new(clientId.c_str(), true, connection.get());
            if (!connection->client) {
                dropConnection("cannot make a client");
                continue;
            }
            mosquitto_connect_v5_callback_set(connection->client, onConnect);
            mosquitto_publish_v5_callback_set(connection->client, onPublish);
            int rc = mosquitto_int_option(connection->client, MOSQ_OPT_PROTOCOL_VERSION, protocol);
            if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty())
                rc = mosquitto_username_pw_set(connection->client, settings.user.c_str(),
                                               settings.password.empty() ? nullptr : settings.password.c_str());
            if (rc == MOSQ_ERR_SUCCESS && settings.tls)
                rc = mosquitto_tls_set(connection->client, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                                       settings.caFile.empty() ? SYSTEM_CERTIFICATES : nullptr, nullptr, nullptr,
                                       nullptr);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_connect_async(connection->client, settings.host.c_str(), settings.port,
                                             KEEPALIVE_SECONDS);
            if (rc != MOSQ_ERR_SUCCESS) {
                dropConnection(failure(rc));
                continue;
            }
        }

        const int rc = mosquitto_loop(connection->client, LOOP_WAIT_MS, 1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            newPassages = false;
        }
        for (const int messageId : connection->acknowledged) {
            const auto sent = connection->inFlight.find(messageId);
            if (sent == connection->inFlight.end())
                continue;
            unacknowledged[sent->second] = true;
            connection->inFlight.erase(sent);
        }
        connection->acknowledged.clear();
        const std::int64_t before = delivered;
        while (!unacknowledged.empty() && unacknowledged.begin()->second) {
            delivered = unacknowledged.begin()->first;
            unacknowledged.erase(unacknowledged.begin());
            sentCount++;
        }
        try {
            if (delivered != before)
                journal->setDelivered(address, delivered);
        } catch (const JournalError&) {
            // Recorded with the next acknowledgement; at worst a passage is sent again.
        }
        if (saidRefusal && delivered >= refusedPassage)
            saidRefusal = false;
        if (!connection->rejected.empty()) {
            // The refused passage stays undelivered, and so does every one
            // after it: offered again, in order, after a pause.
            const auto [messageId, reason] = connection->rejected.front();
            const auto passage = connection->inFlight.find(messageId);
            const bool known = passage != connection->inFlight.end();
            sayRefusal(known ? passage->second : delivered + 1,
                       "the MQTT broker " + address + " refused passage " +
                           (known ? std::to_string(passage->second) : std::string("?")) + " on the topic " +
                           settings.topic + ": " + mosquitto_reason_string(reason));
            connection.reset();
            unacknowledged.clear();
            queued = delivered;
            nextAttempt = MonitorClock::now() + AFTER_REFUSAL;
            heldAfterRefusal = true;
            continue;
        }
        if (connection->refused != 0) {
            // A broker that predates MQTT 5 refuses the version (in its own
            // version's code, or in 5's): it gets 3.1.1 from then on.
            if (protocol == MQTT_PROTOCOL_V5 && !everConnected &&
                (connection->refused == CONNACK_REFUSED_PROTOCOL_VERSION ||
                 connection->refused == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
                protocol = MQTT_PROTOCOL_V311;
                connection.reset();
                continue;
            }
            dropConnection(std::string("refused: ") + (protocol == MQTT_PROTOCOL_V5
                                                           ? mosquitto_reason_string(connection->refused)
                                                           : mosquitto_connack_string(connection->refused)));
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            dropConnection(failure(rc));
            continue;
        }
        if (!connection->connected)
            continue;
        if (saidOutage || !everConnected) {
            errors << (std::string("lpr_monitor: ") + (everConnected ? "reconnected to" : "publishing passages to") +
                       " the MQTT broker " + address + "\n");
            saidOutage = false;
            everConnected = true;
            delay.reset();
        }

        const int room = MAX_IN_FLIGHT - static_cast<int>(connection->inFlight.size());
        if (room <= 0 || MonitorClock::now() < holdUntil)
            continue;
        const auto handOver = [&](int messageId, std::int64_t passageId) {
            connection->inFlight[messageId] = passageId;
            unacknowledged[passageId] = false;
            queued = passageId;
        };
        PassageQuery next;
        next.afterId = queued;
        next.limit = room;
        try {
            for (const Passage& passage : journal->passages(next)) {
                const std::string message = mqttMessage(passage, settings.gate);
                const std::size_t packetSize = publishPacketSize(settings.topic.size(), message.size(), protocol);
                int messageId = 0;
                const int published =
                    connection->maxPacket != 0 && packetSize > connection->maxPacket
                        ? MOSQ_ERR_OVERSIZE_PACKET
                        : mosquitto_publish(connection->client, &messageId, settings.topic.c_str(),
                                            static_cast<int>(message.size()), message.data(), 1, false);
                if (published == MOSQ_ERR_NO_CONN || published == MOSQ_ERR_CONN_LOST)
                    break;  // the loop reports the broken connection
                if (published == MOSQ_ERR_ERRNO) {
                    // The socket refused the write (EPIPE from a broker that
                    // has just gone): a broken connection, not a refusal of
                    // the passage. The client holds the message and writes it
                    // again if the socket was fine after all; if not, the
                    // loop reports the loss and a new connection sends at once.
                    handOver(messageId, passage.id);
                    break;
                }
                if (published != MOSQ_ERR_SUCCESS) {
                    // Not sent, and not for a broken connection: it and the
                    // passages after it wait, and are offered again later.
                    const std::string why =
                        published == MOSQ_ERR_OVERSIZE_PACKET && connection->maxPacket != 0
                            ? "its message takes " + std::to_string(packetSize) + " bytes, the broker at most " +
                                  std::to_string(connection->maxPacket)
                            : failure(published);
                    sayRefusal(passage.id, "cannot publish passage " + std::to_string(passage.id) +
                                               " to the MQTT broker " + address + ": " + why);
                    holdUntil = MonitorClock::now() + AFTER_REFUSAL;
                    break;
                }
                handOver(messageId, passage.id);
            }
        } catch (const JournalError&) {
            // The monitor reports the journal. This connection and what is
            // in flight stay: reopened, the journal would start again from
            // what it says was delivered, and send that again.
            holdUntil = MonitorClock::now() + JOURNAL_RETRY;
        }
    }

    countWaiting();
    // A journal moved while the monitor ran (the recorder then ends the
    // run; until then this connection goes on sending what the moved file
    // holds): what this connection wrote to the WAL goes into the moved
    // file, or the file now at the path would take it over as its own.
    if (journal && journal->hasMoved()) {
        try {
            journal->release();
        } catch (const JournalError&) {
            // a reader holds the WAL: nothing more can be done here
        }
    }
    connection.reset();
}
