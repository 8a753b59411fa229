// From the tracker's confirmations to passages: decides which confirmations
// are new passages, photographs them, writes them to the journal and hands
// them to the MQTT publisher. A journal that cannot be written is said once,
// retried later, and never stops recognition.
#ifndef MONITOR_PASSAGERECORDER_H
#define MONITOR_PASSAGERECORDER_H

#include "PlateInfo.h"
#include "journal.h"
#include "monitorTypes.h"
#include "mqttPublisher.h"
#include "passageSettings.h"
#include "passages.h"
#include "snapshots.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class PassageRecorder {
public:
    // source: the video source as given (credentials are left out of the
    // rows). Opens the journal (failures are said, not thrown), removes
    // passages older than the retention and starts the publisher.
    // A journal that failed is tried again after retryEvery.
    PassageRecorder(const PassageSettings& settings, const std::string& source, std::ostream& errors,
                    std::chrono::seconds retryEvery = std::chrono::seconds(30));
    ~PassageRecorder();
    PassageRecorder(const PassageRecorder&) = delete;
    PassageRecorder& operator=(const PassageRecorder&) = delete;

    // A confirmation by the tracker during the frame now being handled,
    // seen at the given time (see PassageFilter).
    void confirmed(const std::string& plate, bool site, const std::string& description, int votes, long frame,
                   MonitorClock::time_point seen);

    // The frame has been drawn: the passages among its confirmations, with
    // their photographs taken from this frame (or, for a vehicle no longer
    // in it, from the last frame that showed it) and written to the journal
    // before they are returned for the events. res: the frame's readings.
    // An empty frame (the end of the run) takes all photographs from the
    // last frame with readings.
    std::vector<Passage> record(const cv::Mat& annotated, const std::vector<pr::PlateInfo>& res);

    // The end of the run: a last try for passages that wait, and a short
    // grace for the publisher. Then figures() is final. eventsLogged: every
    // passage also reached an events file (said of those the journal lost).
    void finish(bool eventsLogged);

    PassageFigures figures() const;

    // Whether the journal was removed or replaced while the monitor wrote
    // it. The run then ends: the monitor writes no other file than the one
    // it holds, and starts again (a service restarts it) on the file now at
    // the path.
    bool journalMoved() const { return movedJournal; }

private:
    struct Confirmation {
        std::string plate;
        bool site;
        std::string description;
        int votes;
        long frame;
    };
    // A frame with accepted readings: where photographs come from.
    struct Sighting {
        cv::Mat frame;
        std::vector<std::pair<std::string, cv::Mat>> plates;  // text, plate image
    };

    void store(Passage& passage, const Sighting& sighting);
    // The journal was removed or replaced: leaves it for good, its WAL saved
    // into the file, and says so.
    void leaveMovedJournal();
    bool writeRow(Passage& passage);
    // Writes the waiting passages, in order, when the retry is due.
    void retryWaiting(bool evenIfEarly);
    void removeOldPassages();
    void journalFailed(const std::string& message);

    const PassageSettings settings;
    const std::string source;
    const std::chrono::seconds retryEvery;
    std::ostream& errors;
    PassageFilter filter;
    Snapshots snapshots;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<MqttPublisher> publisher;

    std::vector<Confirmation> confirmations;  // of the frame being handled
    Sighting lastSighting;
    std::deque<Passage> waiting;              // not yet in the journal, oldest first
    MonitorClock::time_point nextRetry;
    MonitorClock::time_point nextRetention;
    std::string journalDown;      // the failure said, "" once recovered
    std::string photographsDown;  // likewise
    bool movedJournal = false;    // left for good: see journalMoved()
    PassageFigures totals;
};

#endif
