// From confirmations to passages on disk: photographs before rows, the
// photograph of a vehicle that has already left the frame, a journal that
// cannot be written (said once, retried, nothing lost), and retention. Real
// SQLite files and JPEG files in a temporary folder.
#include "passageRecorder.h"
#include "temporary_folder.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool exists(const std::string& path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

MonitorClock::time_point at(int seconds)
{
    return MonitorClock::time_point(std::chrono::seconds(seconds));
}

cv::Mat frameOf(int grey)
{
    return cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(grey));
}

// An accepted reading whose plate image is all grey.
pr::PlateInfo reading(const std::string& text, int grey)
{
    pr::PlateInfo plate(cv::Mat(36, 140, CV_8UC3, cv::Scalar::all(grey)), text, cv::Rect(100, 100, 140, 36),
                        pr::BLUE);
    plate.confidence = 0.95f;
    return plate;
}

// The mean grey of a JPEG file, -1 when it cannot be read.
double meanGrey(const std::string& path)
{
    const cv::Mat image = cv::imread(path);
    return image.empty() ? -1 : cv::mean(image)[0];
}

PassageSettings settingsIn(const TemporaryFolder& folder)
{
    PassageSettings settings;
    settings.journalPath = folder / "events.sqlite";
    settings.snapshotsPath = folder / "snapshots";
    return settings;
}

TEST(PassageRecorder, PhotographsShowTheConfirmedVehicleAndPrecedeTheRow)
{
    TemporaryFolder folder;
    std::ostringstream errors;
    PassageRecorder recorder(settingsIn(folder), "gate.avi", errors);

    // Frame 1 shows car A; in frame 2 car B arrives, which confirms A; B
    // itself is confirmed when the run ends.
    EXPECT_TRUE(recorder.record(frameOf(40), {reading("皖A195K9", 60)}).empty());
    recorder.confirmed("皖A195K9", true, "张伟 行政部 13800000001", 30, 2, at(0));
    const std::vector<Passage> second = recorder.record(frameOf(200), {reading("皖A256R2", 180)});
    recorder.confirmed("皖A256R2", false, "", 1, 2, at(1));
    const std::vector<Passage> last = recorder.record(cv::Mat(), {});
    recorder.finish(true);

    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(second[0].id, 1);
    EXPECT_EQ(last[0].id, 2);
    const Journal journal(folder / "events.sqlite", Journal::Mode::Read);
    const std::vector<Passage> rows = journal.passages(PassageQuery());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].plate, "皖A195K9");
    EXPECT_EQ(rows[0].votes, 30);
    EXPECT_EQ(rows[0].frame, 2);
    EXPECT_EQ(rows[0].source, "gate.avi");
    // A has left frame 2: its photographs are from frame 1.
    EXPECT_NEAR(meanGrey(rows[0].photo), 40, 3);
    EXPECT_NEAR(meanGrey(rows[0].platePhoto), 60, 3);
    EXPECT_NEAR(meanGrey(rows[1].photo), 200, 3);
    EXPECT_NEAR(meanGrey(rows[1].platePhoto), 180, 3);
    EXPECT_EQ(rows[0].photo.rfind(folder / "snapshots/" + rows[0].time.substr(0, 10) + "/", 0), 0u) << rows[0].photo;
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(recorder.figures().passages, 2);
}

TEST(PassageRecorder, RepeatedConfirmationsWithinTheWindowAreOnePassage)
{
    TemporaryFolder folder;
    std::ostringstream errors;
    PassageSettings settings = settingsIn(folder);
    settings.repeat = std::chrono::seconds(5);
    PassageRecorder recorder(settings, "gate.avi", errors);
    const std::vector<int> seconds = {0, 3, 5, 6, 12, 20};
    std::vector<long> frames;
    for (size_t i = 0; i < seconds.size(); i++) {
        recorder.confirmed("皖A195K9", true, "", 30, static_cast<long>(i), at(seconds[i]));
        for (const Passage& p : recorder.record(frameOf(90), {reading("皖A195K9", 90)}))
            frames.push_back(p.frame);
    }
    // New at 0 s, 6 s (more than 5 after 0), 12 s and 20 s; 3 and 5 s are within 0 + 5.
    EXPECT_EQ(frames, (std::vector<long>{0, 3, 4, 5}));
}

TEST(PassageRecorder, UnwritableJournalIsSaidOnceAndRetriedWithoutLosingPassages)
{
    TemporaryFolder folder;
    std::ostringstream errors;
    PassageSettings settings = settingsIn(folder);
    // The journal's folder is a file: nothing can be written until it is mended.
    std::ofstream(folder / "blocked") << "x";
    settings.journalPath = folder / "blocked/events.sqlite";
    PassageRecorder recorder(settings, "rtsp://admin:s3cret@192.168.10.21/stream1?token=t0ken&channel=1", errors,
                             std::chrono::seconds(0));

    std::vector<Passage> events;
    const std::vector<std::string> plates = {"皖A195K9", "皖A256R2", "皖AT022C"};
    for (size_t i = 0; i < plates.size(); i++) {
        recorder.confirmed(plates[i], false, "", 30, static_cast<long>(i), at(static_cast<int>(i)));
        for (const Passage& p : recorder.record(frameOf(90), {reading(plates[i], 90)}))
            events.push_back(p);
    }
    ASSERT_EQ(events.size(), 3u);  // every passage still reaches the events
    const std::string said = errors.str();
    EXPECT_NE(said.find("cannot open the journal " + folder / "blocked/events.sqlite"), std::string::npos) << said;
    EXPECT_EQ(said.find("lpr_monitor:", said.find("lpr_monitor:") + 1), std::string::npos) << "said twice: " << said;
    EXPECT_EQ(recorder.figures().journalWaiting, 3);
    EXPECT_NE(recorder.figures().journalError, "");
    EXPECT_EQ(recorder.figures().journalFailure, recorder.figures().journalError);

    unlink((folder / "blocked").c_str());
    mkdir((folder / "blocked").c_str(), 0755);
    recorder.record(frameOf(90), {});
    EXPECT_EQ(recorder.figures().journalWaiting, 0);
    // Mended: failing no more, though the run's first failure is kept.
    EXPECT_EQ(recorder.figures().journalFailure, "");
    EXPECT_NE(recorder.figures().journalError, "");
    EXPECT_NE(errors.str().find("is written again; 3 waiting passages stored"), std::string::npos) << errors.str();
    const Journal journal(folder / "blocked/events.sqlite", Journal::Mode::Read);
    const std::vector<Passage> rows = journal.passages(PassageQuery());
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].plate, plates[i]);
        EXPECT_TRUE(exists(rows[i].photo)) << rows[i].photo;
        // no credentials in the journal
        EXPECT_EQ(rows[i].source, "rtsp://192.168.10.21/stream1?token=***&channel=1");
    }
    EXPECT_EQ(errors.str().find("s3cret"), std::string::npos);
    EXPECT_EQ(errors.str().find("t0ken"), std::string::npos);
}

// An operator moves the journal aside while the monitor runs (its WAL and
// shared-memory files stay at the path, as they do for a plain mv): the
// moved file keeps every row, WAL included, nothing is written to a file at
// the path, and the run is to end.
TEST(PassageRecorder, AJournalMovedWhileRunningKeepsItsRowsAndEndsTheRun)
{
    TemporaryFolder folder;
    std::ostringstream errors;
    const PassageSettings settings = settingsIn(folder);
    PassageRecorder recorder(settings, "gate.avi", errors, std::chrono::seconds(0));
    recorder.confirmed("皖A195K9", false, "", 30, 0, at(0));
    recorder.record(frameOf(90), {reading("皖A195K9", 90)});
    EXPECT_FALSE(recorder.journalMoved());

    const std::string moved = folder / "rotated.sqlite";
    ASSERT_EQ(rename(settings.journalPath.c_str(), moved.c_str()), 0);
    recorder.confirmed("皖A256R2", false, "", 30, 1, at(100));
    ASSERT_EQ(recorder.record(frameOf(90), {reading("皖A256R2", 90)}).size(), 1u);  // still for the events
    EXPECT_TRUE(recorder.journalMoved());
    EXPECT_NE(errors.str().find("was removed or replaced while the monitor wrote it; the monitor stops"),
              std::string::npos)
        << errors.str();
    recorder.finish(true);
    EXPECT_EQ(recorder.figures().journalWaiting, 1);
    EXPECT_FALSE(exists(settings.journalPath)) << "a file was made at the path";

    const std::vector<Passage> rows = Journal(moved, Journal::Mode::Read).passages(PassageQuery());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].plate, "皖A195K9");
    // The WAL left at the path holds nothing a new journal there would take over.
    struct stat wal;
    EXPECT_TRUE(stat((settings.journalPath + "-wal").c_str(), &wal) != 0 || wal.st_size == 0);
}

TEST(PassageRecorder, PhotographsThatCannotBeWrittenFailUntilMended)
{
    TemporaryFolder folder;
    std::ostringstream errors;
    PassageSettings settings = settingsIn(folder);
    std::ofstream(folder / "snapshots") << "x";  // the photographs' folder is a file
    PassageRecorder recorder(settings, "gate.avi", errors, std::chrono::seconds(0));

    recorder.confirmed("皖A195K9", false, "", 30, 0, at(0));
    recorder.record(frameOf(90), {reading("皖A195K9", 90)});
    EXPECT_NE(recorder.figures().journalFailure, "");
    EXPECT_EQ(recorder.figures().journalFailure, recorder.figures().journalError);

    unlink((folder / "snapshots").c_str());
    recorder.confirmed("皖A256R2", false, "", 30, 1, at(100));
    recorder.record(frameOf(90), {reading("皖A256R2", 90)});
    EXPECT_EQ(recorder.figures().journalFailure, "") << errors.str();
    EXPECT_NE(recorder.figures().journalError, "");
    EXPECT_NE(errors.str().find("photographs are written again"), std::string::npos) << errors.str();
}

TEST(PassageRecorder, PassagesTheJournalNeverTookAreSaidWhereTheyAre)
{
    for (const bool eventsLogged : {true, false}) {
        TemporaryFolder folder;
        std::ostringstream errors;
        PassageSettings settings = settingsIn(folder);
        std::ofstream(folder / "blocked") << "x";
        settings.journalPath = folder / "blocked/events.sqlite";
        PassageRecorder recorder(settings, "gate.avi", errors, std::chrono::seconds(0));
        recorder.confirmed("皖A195K9", false, "", 30, 1, at(0));
        recorder.record(frameOf(90), {reading("皖A195K9", 90)});
        recorder.finish(eventsLogged);
        const std::string said = errors.str();
        EXPECT_NE(said.find("1 passages could not be written to the journal"), std::string::npos) << said;
        EXPECT_NE(said.find(eventsLogged ? "; they are in the events" : "; nothing else holds them"),
                  std::string::npos)
            << said;
        // Without the events, the log is the passage's only record.
        const bool named = said.find("not journaled: {") != std::string::npos &&
                           said.find("\"plate\": \"皖A195K9\"") != std::string::npos;
        EXPECT_EQ(named, !eventsLogged) << said;
    }
}

TEST(PassageRecorder, RetentionRemovesOldPassagesWithTheirPhotographs)
{
    TemporaryFolder folder;
    const PassageSettings settings = settingsIn(folder);
    const auto now = std::chrono::system_clock::now();
    const auto daysAgo = [&now](int days) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (now - std::chrono::hours(24 * days)).time_since_epoch())
            .count();
    };
    const std::string oldDay = folder / "snapshots/2026-09-01";
    const std::string recentDay = folder / "snapshots/2026-12-13";
    mkdir((folder / "snapshots").c_str(), 0755);
    mkdir(oldDay.c_str(), 0755);
    mkdir(recentDay.c_str(), 0755);
    {
        Journal journal(settings.journalPath, Journal::Mode::Write);
        for (const auto& [day, age] : {std::make_pair(oldDay, 91), std::make_pair(recentDay, 89)}) {
            Passage p;
            p.timeMs = daysAgo(age);
            p.plate = "皖A195K9";
            p.photo = day + "/080000-000_皖A195K9.jpg";
            p.platePhoto = day + "/080000-000_皖A195K9_plate.jpg";
            std::ofstream(p.photo) << "jpeg";
            std::ofstream(p.platePhoto) << "jpeg";
            journal.add(p);
        }
    }
    std::ostringstream errors;
    PassageRecorder recorder(settings, "gate.avi", errors);
    const Journal journal(settings.journalPath, Journal::Mode::Read);
    const std::vector<Passage> rows = journal.passages(PassageQuery());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_FALSE(exists(oldDay)) << "the old day's photographs and folder remain";
    EXPECT_TRUE(exists(rows[0].photo));
    EXPECT_TRUE(exists(rows[0].platePhoto));
    EXPECT_EQ(errors.str(), "");
}

TEST(PassageRecorder, WithoutAJournalPassagesStillComeForTheEvents)
{
    TemporaryFolder folder;
    PassageSettings settings = settingsIn(folder);
    settings.journalPath = "";
    std::ostringstream errors;
    PassageRecorder recorder(settings, "gate.avi", errors);
    recorder.confirmed("皖A195K9", true, "张伟 行政部 13800000001", 30, 7, at(0));
    const std::vector<Passage> passages = recorder.record(frameOf(90), {reading("皖A195K9", 90)});
    ASSERT_EQ(passages.size(), 1u);
    EXPECT_EQ(passages[0].description, "张伟 行政部 13800000001");
    EXPECT_EQ(passages[0].frame, 7);
    EXPECT_FALSE(exists(folder / "snapshots"));
    EXPECT_FALSE(exists(folder / "events.sqlite"));
    recorder.finish(true);
    EXPECT_EQ(recorder.figures().journal, "");
    EXPECT_EQ(errors.str(), "");
}

}  // namespace
