// Publishes passages to an MQTT broker at QoS 1, in the order of their ids,
// from the journal: while the broker is away they wait there, and after a
// restart of the monitor too. A receiver drops the repeats that QoS 1 allows
// after a broken connection by the passage id in each message.
#ifndef MONITOR_MQTTPUBLISHER_H
#define MONITOR_MQTTPUBLISHER_H

#include "monitorTypes.h"
#include "passageSettings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

struct Passage;

// The message of one passage: passageJson with the gate's name first.
std::string mqttMessage(const Passage& passage, const std::string& gate);

class MqttPublisher {
public:
    // Starts publishing the passages of the journal at journalPath (opened
    // when it can be) to the broker of settings, on a thread of its own.
    // A first run with this journal and broker starts with the passages
    // from now on, and those still waiting for another broker or topic
    // named before. Problems go to errors, once per outage.
    MqttPublisher(const MqttSettings& settings, const std::string& journalPath, std::ostream& errors);
    // Stops at once; see finish.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // A passage was added to the journal.
    void notify();

    // Sends what waits for at most grace while the broker is there, then
    // stops; what is left waits in the journal for the next run.
    void finish(std::chrono::milliseconds grace);

    // Passages the broker acknowledged during this run, and those in the
    // journal that it has not; kept up to date while the publisher runs,
    // final after finish.
    long sent() const { return sentCount; }
    long waiting() const { return waitingCount; }

private:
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

    std::atomic<long> sentCount{0};
    std::atomic<long> waitingCount{0};
    std::thread thread;
};

#endif
