/*
 * Turns the tracker's confirmations into passages: confirmed() lets each plate through the repeat
 * window and queues it, and record(), called once the frame is drawn, stamps each queued
 * confirmation, photographs it and writes it to the journal. Rows that cannot be written wait in
 * memory, oldest first, and later calls retry them in order. A journal found moved is left for
 * good, and journalMoved() then tells the caller to end the run. finish() makes a last try and
 * lets the publisher drain, after which figures() is final.
 */
#include "passageRecorder.h"

#include "PlateFormat.h"
#include "eventLog.h"
#include "maskedUrl.h"
#include "tracker.h"

#include <chrono>
#include <climits>

namespace {

// Old passages are removed at start-up and then this often.
const std::chrono::hours RETENTION_EVERY{24};
// What the publisher may take at the end of a run to send what waits.
const std::chrono::milliseconds PUBLISH_GRACE{3000};

// Wall-clock milliseconds: the unit of the rows' timeMs and of the cutoff that removeBefore takes.
std::int64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The plate image of the reading in sighting closest to plate: the same
// text, else the smallest edit distance; empty when it has none.
cv::Mat closestPlateImage(const std::vector<std::pair<std::string, cv::Mat>>& plates, const std::string& plate)
{
    cv::Mat best;
    // The comparison is strict, so among equally close readings the first one wins; an exact match
    // has distance 0 and beats all others.
    int bestDistance = INT_MAX;
    for (const auto& reading : plates) {
        const int distance = ldistance(reading.first, plate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = reading.second;
        }
    }
    return best;
}

bool shows(const std::vector<std::pair<std::string, cv::Mat>>& plates, const std::string& plate)
{
    // The first PROVINCE_PREFIX_BYTES bytes of both texts are skipped, so a reading that differs
    // only in that prefix still shows the plate; texts shorter than the prefix never match.
    for (const auto& reading : plates) {
        if (reading.first.size() >= PROVINCE_PREFIX_BYTES && plate.size() >= PROVINCE_PREFIX_BYTES &&
            ldistance(reading.first.substr(PROVINCE_PREFIX_BYTES), plate.substr(PROVINCE_PREFIX_BYTES)) <=
                EDIT_DISTANCE_LIMIT)
            return true;
    }
    return false;
}

}  // namespace

PassageRecorder::PassageRecorder(const PassageSettings& settings, const std::string& source, std::ostream& errors,
                                 std::chrono::seconds retryEvery)
    : settings(settings), source(withoutUserInfo(source)), retryEvery(retryEvery), errors(errors),
      filter(settings.repeat), snapshots(settings.snapshotsPath)
{
    totals.journal = settings.journalPath;
    // Publishing needs the journal, because the publisher is given the journal's path.
    totals.publishing = settings.mqtt.enabled() && !settings.journalPath.empty();
    // With no journal path there is no journal, no retention and no publisher.
    if (settings.journalPath.empty())
        return;
    try {
        // When this fails the journal stays null, and writeRow opens it again on a later row.
        journal.reset(new Journal(settings.journalPath, Journal::Mode::Write));
    } catch (const JournalError& e) {
        journalFailed(e.what());
    }
    // Runs even after a failed open; with no journal it only schedules the next retention.
    removeOldPassages();
    if (settings.mqtt.enabled())
        publisher.reset(new MqttPublisher(settings.mqtt, settings.journalPath, errors));
}

PassageRecorder::~PassageRecorder() = default;

void PassageRecorder::confirmed(const std::string& plate, bool site, const std::string& description, int votes,
                                long frame, MonitorClock::time_point seen)
{
    // A repeat within the window never becomes a Confirmation, so it gets no row and no
    // photograph.
    if (filter.isNewPassage(plate, seen))
        confirmations.push_back({plate, site, description, votes, frame});
}

std::vector<Passage> PassageRecorder::record(const cv::Mat& annotated, const std::vector<pr::PlateInfo>& res)
{
    Sighting current;
    current.frame = annotated;
    // Only accepted readings count; a frame with none leaves lastSighting unchanged, as shown
    // further down.
    for (const pr::PlateInfo& reading : res) {
        if (pr::isAcceptedReading(reading.confidence, reading.getPlateName()))
            current.plates.emplace_back(reading.getPlateName(), reading.getPlateImage());
    }

    std::vector<Passage> passages;
    for (const Confirmation& c : confirmations) {
        // The passage time is the moment of recording, not the time the confirmation was seen.
        const auto now = std::chrono::system_clock::now();
        Passage passage;
        passage.time = isoTime(now);
        passage.timeMs = millisecondsSinceEpoch(now);
        passage.plate = c.plate;
        passage.site = c.site;
        passage.description = c.description;
        passage.votes = c.votes;
        passage.frame = c.frame;
        passage.source = source;
        // A vehicle confirmed by the arrival of the next one is no longer in
        // this frame: its photographs are from the last frame that showed it.
        store(passage, shows(current.plates, c.plate) ? current : lastSighting);
        passages.push_back(passage);
        totals.passages++;
    }
    confirmations.clear();
    if (!current.plates.empty())
        lastSighting = current;

    // retryWaiting itself returns early until nextRetry is reached.
    if (!waiting.empty())
        retryWaiting(false);
    if (journal && MonitorClock::now() >= nextRetention)
        removeOldPassages();
    return passages;
}

void PassageRecorder::store(Passage& passage, const Sighting& sighting)
{
    // With the journal off, the passage gets no photographs and no row, and is only returned.
    if (settings.journalPath.empty())
        return;
    // Photographs first: a row never names a file that is not there.
    try {
        // An empty frame gives no photographs, but the row is still written.
        if (!sighting.frame.empty()) {
            passage.photo = snapshots.write(passage.time, passage.plate, "", jpegBytes(sighting.frame));
            const cv::Mat plateImage = closestPlateImage(sighting.plates, passage.plate);
            if (!plateImage.empty())
                passage.platePhoto = snapshots.write(passage.time, passage.plate, "_plate", jpegBytes(plateImage));
        }
        // Any store that gets through the try block without a SnapshotError ends an outage, even
        // one that wrote nothing.
        if (!photographsDown.empty()) {
            errors << "lpr_monitor: photographs are written again\n";
            photographsDown.clear();
        }
    } catch (const SnapshotError& e) {
        // The failure is said once per outage, not once per passage.
        if (photographsDown.empty()) {
            errors << "lpr_monitor: " << e.what() << "; passages are journaled without photographs until it works\n";
            if (totals.journalError.empty())
                totals.journalError = e.what();
            photographsDown = e.what();
        }
    }
    // Once anything waits, new passages are queued behind it without trying the journal, so rows
    // keep their order.
    if (!waiting.empty() || !writeRow(passage))
        waiting.push_back(passage);
}

bool PassageRecorder::writeRow(Passage& passage)
{
    // After a move, no row is ever written again in this run.
    if (movedJournal)
        return false;
    try {
        // The move is checked before every add, so a replaced file never receives this run's rows.
        if (journal && journal->hasMoved()) {
            leaveMovedJournal();
            return false;
        }
        if (!journal)
            journal.reset(new Journal(settings.journalPath, Journal::Mode::Write));
        // The id is set only when the row is stored.
        passage.id = journal->add(passage);
    } catch (const JournalError& e) {
        journalFailed(e.what());
        return false;
    }
    // The publisher is told only after the row is in the journal, which it reads from.
    if (publisher)
        publisher->notify();
    return true;
}

void PassageRecorder::leaveMovedJournal()
{
    // What the journal's WAL still holds goes into the file (wherever it now
    // is), or the file now at the path would take it over as its own.
    std::string unsaved;
    try {
        journal->release();
    } catch (const JournalError& e) {
        // A release that fails is named in the message, since the WAL's contents may then be lost.
        unsaved = std::string(" (") + e.what() + ")";
    }
    journal.reset();
    // From here on writeRow refuses every passage, so any waiting ones stay in memory until
    // finish() reports them.
    movedJournal = true;
    const std::string message = "the journal " + settings.journalPath +
                                " was removed or replaced while the monitor wrote it" + unsaved;
    if (totals.journalError.empty())
        totals.journalError = message;
    journalDown = message;
    errors << "lpr_monitor: " << message
           << "; the monitor stops, to start again on the file now there (this run journals no further "
              "passage)\n";
}

void PassageRecorder::retryWaiting(bool evenIfEarly)
{
    if (!evenIfEarly && MonitorClock::now() < nextRetry)
        return;
    // The recovery message reports this count, taken before the loop.
    const size_t before = waiting.size();
    // Stops at the first failure, leaving it and all later passages queued in order.
    while (!waiting.empty() && writeRow(waiting.front()))
        waiting.pop_front();
    if (waiting.empty() && !journalDown.empty()) {
        errors << "lpr_monitor: the journal " << settings.journalPath << " is written again; " << before
               << " waiting passages stored\n";
        journalDown.clear();
    }
}

void PassageRecorder::journalFailed(const std::string& message)
{
    // A journal that was open stays open: the next try asks it first whether
    // its file was moved meanwhile (opened again by the path, a new file
    // there would take over the moved file's WAL). One that could not be
    // opened is opened again: its folder may have been mended.
    nextRetry = MonitorClock::now() + retryEvery;
    if (totals.journalError.empty())
        totals.journalError = message;
    // Said once per outage; the message is cleared when retryWaiting empties the queue.
    if (journalDown.empty()) {
        errors << "lpr_monitor: " << message
               << "; passages are kept for the events and the journal is tried again every " << retryEvery.count()
               << " s\n";
        journalDown = message;
    }
}

void PassageRecorder::removeOldPassages()
{
    // Scheduled first, so a failing removal is tried again only after RETENTION_EVERY, not on
    // every frame.
    nextRetention = MonitorClock::now() + RETENTION_EVERY;
    if (!journal || settings.retainDays <= 0)
        return;
    // With retainDays at 90, the cutoff is now minus 2160 hours.
    const auto limit = std::chrono::system_clock::now() - std::chrono::hours(24) * settings.retainDays;
    try {
        for (const Passage& old : journal->removeBefore(millisecondsSinceEpoch(limit))) {
            // Photographs are deleted only for the rows the journal actually removed.
            Snapshots::remove(old.photo);
            Snapshots::remove(old.platePhoto);
        }
    } catch (const JournalError& e) {
        journalFailed(e.what());
    }
}

void PassageRecorder::finish(bool eventsLogged)
{
    // evenIfEarly ignores nextRetry, since this is the last chance.
    if (!waiting.empty())
        retryWaiting(true);
    if (!waiting.empty()) {
        errors << "lpr_monitor: " << waiting.size() << " passages could not be written to the journal "
               << settings.journalPath
               << (eventsLogged ? "; they are in the events" : "; nothing else holds them, they follow here")
               << (publisher ? " and were not published\n" : "\n");
        // The service's log is then their only record.
        if (!eventsLogged)
            for (const Passage& passage : waiting)
                errors << "lpr_monitor: not journaled: " << passageJson(passage) << "\n";
    }
    if (publisher) {
        // Waits at most PUBLISH_GRACE for the messages still due.
        publisher->finish(PUBLISH_GRACE);
        totals.mqttSent = publisher->sent();
        totals.mqttWaiting = publisher->waiting();
        if (totals.mqttWaiting > 0)
            errors << "lpr_monitor: " << totals.mqttWaiting << " passages wait in the journal for the MQTT broker\n";
    }
}

PassageFigures PassageRecorder::figures() const
{
    PassageFigures figures = totals;
    // The waiting count and the publisher's figures are read live instead of being kept in totals.
    figures.journalWaiting = static_cast<long>(waiting.size());
    // A journal failure is reported in preference to a photograph failure.
    figures.journalFailure = !journalDown.empty() ? journalDown : photographsDown;
    if (publisher) {
        figures.mqttSent = publisher->sent();
        figures.mqttWaiting = publisher->waiting();
    }
    return figures;
}
