// Publishes passages to an MQTT broker at QoS 1, in the order of their ids,
// from the journal: while the broker is away they wait there, and after a
// restart of the monitor too. A receiver drops the repeats that QoS 1 allows
// after a broken connection by the passage id and time in each message (ids
// start again in a new journal).
#ifndef MONITOR_MQTTPUBLISHER_H
#define MONITOR_MQTTPUBLISHER_H

#include "monitorTypes.h"
#include "passageSettings.h"

#include <chrono>
#include <memory>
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
    // named before. Problems go to errors, once per outage; errors must
    // last as long as the process (a thread left behind may still write).
    MqttPublisher(const MqttSettings& settings, const std::string& journalPath, std::ostream& errors);
    // Stops at once; see finish.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // A passage was added to the journal.
    void notify();

    // Sends what waits for at most grace, then stops; what is left waits in
    // the journal for the next run. Returns within about a second after the
    // grace even when the thread is held in a name lookup: the thread is
    // then left to end with the process.
    void finish(std::chrono::milliseconds grace);

    // Passages the broker acknowledged during this run, and those in the
    // journal that it has not; kept up to date while the publisher runs,
    // final after finish.
    long sent() const;
    long waiting() const;

private:
    // What the publishing thread works with. Shared, because a thread held
    // in a name lookup of the broker's host (which nothing interrupts) is
    // left behind at the stop and may outlive this object.
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::thread thread;
};

#endif
