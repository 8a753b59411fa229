// The passage journal on real SQLite files in a temporary folder: its
// schema, its queries, retention, and the files it must refuse.
#include "journal.h"
#include "temporary_folder.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds of 2026-12-14T08:00:00+08:00.
const std::int64_t MORNING = 1781395200000;
// One hour in milliseconds, the unit of timeMs.
const std::int64_t HOUR = 3600 * 1000;

// The time string is the same for every passage while timeMs varies, so queries and retention go
// by timeMs; only site passages get a description.
Passage passage(const std::string& plate, bool site, std::int64_t timeMs)
{
    Passage p;
    p.time = "2026-12-14T08:00:00.000+08:00";
    p.timeMs = timeMs;
    p.plate = plate;
    p.site = site;
    p.description = site ? "张伟 行政部 13800000001" : "";
    p.votes = 30;
    p.frame = 120;
    p.source = "rtsp://192.168.10.21/stream1";
    p.photo = "snapshots/2026-12-14/080000-000_" + plate + ".jpg";
    p.platePhoto = "snapshots/2026-12-14/080000-000_" + plate + "_plate.jpg";
    return p;
}

std::vector<std::int64_t> ids(const std::vector<Passage>& passages)
{
    std::vector<std::int64_t> out;
    for (const Passage& p : passages)
        out.push_back(p.id);
    return out;
}

// A statement's single value, through SQLite itself rather than the module.
std::string sqlValue(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    std::string value = "(error)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The database is opened with sqlite3_open rather than the module, so the test can prepare files
// that are not journals.
void runSql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(Journal, RowsKeepEveryFieldAndTheFileItsSchema)
{
    TemporaryFolder folder;
    const std::string path = folder / "events.sqlite";
    Passage written = passage("皖A195K9", true, MORNING);
    // Quotes and a comma exercise JSON escaping and CSV quoting.
    written.description = "张伟 \"行政部\", 13800000001";
    {
        Journal journal(path, Journal::Mode::Write);
        // add returns the new row's id, starting at 1.
        EXPECT_EQ(journal.add(written), 1);
        EXPECT_EQ(journal.add(passage("皖A256R2", false, MORNING + 1)), 2);
    }
    // The file is left in write-ahead-log mode.
    EXPECT_EQ(sqlValue(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sqlValue(path, "SELECT version FROM schema_version"), "1");

    const Journal reader(path, Journal::Mode::Read);
    const std::optional<Passage> read = reader.passage(1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, 1);
    EXPECT_EQ(read->time, written.time);
    EXPECT_EQ(read->timeMs, written.timeMs);
    EXPECT_EQ(read->plate, written.plate);
    EXPECT_TRUE(read->site);
    EXPECT_EQ(read->description, written.description);
    EXPECT_EQ(read->votes, 30);
    EXPECT_EQ(read->frame, 120);
    EXPECT_EQ(read->source, written.source);
    EXPECT_EQ(read->photo, written.photo);
    EXPECT_EQ(read->platePhoto, written.platePhoto);
    // An id with no row gives an empty optional.
    EXPECT_FALSE(reader.passage(3));

    // Quotes inside a value are backslash-escaped, and the photo of the plate appears under the
    // key plate_photo.
    EXPECT_EQ(passageJson(*read),
              "{\"id\": 1, \"time\": \"2026-12-14T08:00:00.000+08:00\", \"plate\": \"皖A195K9\", \"site\": true, "
              "\"description\": \"张伟 \\\"行政部\\\", 13800000001\", \"frame\": 120, \"votes\": 30, "
              "\"source\": \"rtsp://192.168.10.21/stream1\", "
              "\"photo\": \"snapshots/2026-12-14/080000-000_皖A195K9.jpg\", "
              "\"plate_photo\": \"snapshots/2026-12-14/080000-000_皖A195K9_plate.jpg\"}");
    // Only the field with quotes and a comma is wrapped in quotes, with its inner quotes doubled;
    // site is written as true.
    EXPECT_EQ(passageCsv(*read),
              "1,2026-12-14T08:00:00.000+08:00,皖A195K9,true,\"张伟 \"\"行政部\"\", 13800000001\",120,30,"
              "rtsp://192.168.10.21/stream1,snapshots/2026-12-14/080000-000_皖A195K9.jpg,"
              "snapshots/2026-12-14/080000-000_皖A195K9_plate.jpg");
}

TEST(Journal, QueriesSelectByIdTimePlateAndClass)
{
    TemporaryFolder folder;
    Journal journal(folder / "events.sqlite", Journal::Mode::Write);
    journal.add(passage("皖A195K9", true, MORNING));               // 1
    journal.add(passage("皖A256R2", false, MORNING + HOUR));       // 2
    journal.add(passage("京A195K9", false, MORNING + 2 * HOUR));   // 3
    journal.add(passage("皖A195K9", true, MORNING + 3 * HOUR));    // 4
    journal.add(passage("皖A195K9D", false, MORNING + 4 * HOUR));  // 5

    struct Case {
        const char* name;
        PassageQuery query;
        std::vector<std::int64_t> expected;
    };
    // Builds a query by applying the given change to a default-constructed PassageQuery.
    const auto query = [](auto change) {
        PassageQuery q;
        change(q);
        return q;
    };
    // afterId and untilMs exclude their bound and sinceMs includes it; a plate prefix matches
    // longer plates, and a wildcard character in it is taken literally; newest with a limit picks
    // the last rows but still returns them oldest first.
    const std::vector<Case> cases = {
        {"everything, oldest first", PassageQuery(), {1, 2, 3, 4, 5}},
        {"after an id", query([](PassageQuery& q) { q.afterId = 3; }), {4, 5}},
        {"after an id, with a limit", query([](PassageQuery& q) { q.afterId = 1, q.limit = 2; }), {2, 3}},
        {"since an instant, inclusive", query([](PassageQuery& q) { q.sinceMs = MORNING + HOUR; }), {2, 3, 4, 5}},
        {"until an instant, exclusive", query([](PassageQuery& q) { q.untilMs = MORNING + 2 * HOUR; }), {1, 2}},
        {"a time range",
         query([](PassageQuery& q) { q.sinceMs = MORNING + 1, q.untilMs = MORNING + 3 * HOUR + 1; }), {2, 3, 4}},
        {"a whole plate (and the longer plate it starts)",
         query([](PassageQuery& q) { q.platePrefix = "皖A195K9"; }), {1, 4, 5}},
        {"a prefix ending in a Chinese character", query([](PassageQuery& q) { q.platePrefix = "京"; }), {3}},
        {"a prefix", query([](PassageQuery& q) { q.platePrefix = "皖A2"; }), {2}},
        {"a prefix with a LIKE wildcard matches it literally", query([](PassageQuery& q) { q.platePrefix = "皖A%"; }),
         {}},
        {"site vehicles", query([](PassageQuery& q) { q.vehicles = PassageQuery::Vehicles::Site; }), {1, 4}},
        {"the newest, still oldest first", query([](PassageQuery& q) { q.limit = 2, q.newest = true; }), {4, 5}},
        {"the newest site vehicle",
         query([](PassageQuery& q) { q.vehicles = PassageQuery::Vehicles::Site, q.limit = 1, q.newest = true; }), {4}},
        {"other vehicles after 2",
         query([](PassageQuery& q) { q.vehicles = PassageQuery::Vehicles::Other, q.afterId = 2; }), {3, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(journal.passages(c.query)), c.expected);
    }
    // Ids 4 and 5 come after 3.
    EXPECT_EQ(journal.countAfter(3), 2);
    EXPECT_EQ(journal.lastId(), 5);
    // Id 3 sits exactly at the given instant and is excluded, so the answer is 2; with nothing
    // earlier the result is 0.
    EXPECT_EQ(journal.lastIdBefore(MORNING + 2 * HOUR), 2);
    EXPECT_EQ(journal.lastIdBefore(MORNING), 0);
}

TEST(Journal, RetentionRemovesOldRowsAndIdsAreNeverReused)
{
    TemporaryFolder folder;
    const std::string path = folder / "events.sqlite";
    {
        Journal journal(path, Journal::Mode::Write);
        journal.add(passage("皖A195K9", true, MORNING));
        journal.add(passage("皖A256R2", false, MORNING + HOUR));
        journal.add(passage("皖AT022C", true, MORNING + 2 * HOUR));
        // The removed rows are returned with their photo paths; the row exactly at the cut-off
        // instant, id 3, is kept.
        const std::vector<Passage> removed = journal.removeBefore(MORNING + 2 * HOUR);
        ASSERT_EQ(ids(removed), (std::vector<std::int64_t>{1, 2}));
        EXPECT_EQ(removed[1].photo, "snapshots/2026-12-14/080000-000_皖A256R2.jpg");
        EXPECT_TRUE(journal.removeBefore(MORNING).empty());
        EXPECT_TRUE(journal.removeBefore(MORNING + 3 * HOUR).size() == 1);
        // lastId stays 3 after every row is gone.
        EXPECT_EQ(journal.lastId(), 3);
    }
    // Reopened with every row gone: a receiver that dropped repeats by id
    // must never see an old id again.
    Journal journal(path, Journal::Mode::Write);
    // The next id after reopening is 4, not 1.
    EXPECT_EQ(journal.add(passage("皖A195K9", true, MORNING + 4 * HOUR)), 4);
}

TEST(Journal, DeliveriesAreKeptPerDestination)
{
    TemporaryFolder folder;
    const std::string path = folder / "events.sqlite";
    {
        Journal journal(path, Journal::Mode::Write);
        // A destination never recorded has no delivered id, and with no destinations at all there
        // is no furthest one.
        EXPECT_FALSE(journal.delivered("mqtt://127.0.0.1:1883/lpr/north/passages"));
        EXPECT_FALSE(journal.furthestDelivered());
        journal.setDelivered("mqtt://127.0.0.1:1883/lpr/north/passages", 7);
        // A later setDelivered replaces the earlier value, 7 becomes 9.
        journal.setDelivered("mqtt://127.0.0.1:1883/lpr/north/passages", 9);
        journal.setDelivered("mqtt://10.0.0.2:1883/lpr/north/passages", 2);
    }
    const Journal journal(path, Journal::Mode::Read);
    EXPECT_EQ(journal.delivered("mqtt://127.0.0.1:1883/lpr/north/passages"), 9);
    EXPECT_EQ(journal.delivered("mqtt://10.0.0.2:1883/lpr/north/passages"), 2);
    // The furthest delivery is the largest id over all destinations.
    EXPECT_EQ(journal.furthestDelivered(), 9);  // a newly named broker gets what came after
}

TEST(Journal, ReaderSeesRowsThatTheWriterAddsWhileBothAreOpen)
{
    TemporaryFolder folder;
    const std::string path = folder / "events.sqlite";
    Journal writer(path, Journal::Mode::Write);
    writer.add(passage("皖A195K9", true, MORNING));
    // The reader is opened while the writer is still open, and it must see the row added after it
    // opened.
    const Journal reader(path, Journal::Mode::Read);
    EXPECT_EQ(reader.lastId(), 1);
    writer.add(passage("皖A256R2", false, MORNING + 1));
    EXPECT_EQ(ids(reader.passages(PassageQuery())), (std::vector<std::int64_t>{1, 2}));
}

TEST(Journal, ANameStartingWithFileIsThatFileNotAUri)
{
    // SQLite reads "file:report.json" as a URI naming report.json, which the
    // monitor checked as another file than the journal.
    TemporaryFolder folder;
    // Changes the working directory for this test and restores it in the destructor, also when a
    // failed assertion leaves the test early; previous is captured before the constructor body
    // changes it.
    struct InFolder {
        const std::filesystem::path previous = std::filesystem::current_path();
        explicit InFolder(const std::string& path) { std::filesystem::current_path(path); }
        ~InFolder() { std::filesystem::current_path(previous); }
    } inFolder(folder.path);
    {
        Journal journal("file:report.json", Journal::Mode::Write);
        journal.add(passage("皖A195K9", true, MORNING));
    }
    const Journal reader("file:report.json", Journal::Mode::Read);
    EXPECT_EQ(reader.passages(PassageQuery()).size(), 1u);
    // The journal must be a file literally named file:report.json in the folder.
    EXPECT_NE(access("report.json", F_OK), 0) << "the journal went to report.json";
}

TEST(Journal, RefusesFilesThatAreNotJournalsAndLeavesThemAlone)
{
    TemporaryFolder folder;
    std::ofstream(folder / "notes.txt") << "shopping list: milk, bread, and a much longer line of text\n";
    runSql(folder / "other.sqlite", "CREATE TABLE invoices (id INTEGER PRIMARY KEY, amount REAL)");
    runSql(folder / "newer.sqlite", "");
    {
        Journal journal(folder / "newer.sqlite", Journal::Mode::Write);
    }
    runSql(folder / "newer.sqlite", "UPDATE schema_version SET version = 2");
    mkdir((folder / "a_folder").c_str(), 0755);

    struct Case {
        const char* name;
        std::string path;
        Journal::Mode mode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file, read", folder / "missing.sqlite", Journal::Mode::Read,
         "no journal " + folder / "missing.sqlite"},
        {"missing file, update (a journal moved aside gets no new file)", folder / "missing.sqlite",
         Journal::Mode::Update, "cannot open the journal " + folder / "missing.sqlite"},
        {"another program's database, update", folder / "other.sqlite", Journal::Mode::Update,
         "is not a passage journal"},
        {"text file, read", folder / "notes.txt", Journal::Mode::Read, "not a database"},
        {"text file, write", folder / "notes.txt", Journal::Mode::Write, "not a database"},
        {"another program's database, read", folder / "other.sqlite", Journal::Mode::Read, "is not a passage journal"},
        {"another program's database, write", folder / "other.sqlite", Journal::Mode::Write,
         "is not a passage journal"},
        {"a newer schema", folder / "newer.sqlite", Journal::Mode::Write, "schema version 2, newer than"},
        {"a folder that is a file", folder / "notes.txt/events.sqlite", Journal::Mode::Write, "cannot open"},
        {"a folder, read", folder / "a_folder", Journal::Mode::Read, "a_folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Journal journal(c.path, c.mode);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const JournalError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Neither a reader nor an updater may create a missing file.
    EXPECT_NE(access((folder / "missing.sqlite").c_str(), F_OK), 0) << "a reader or updater created the file";
    // The other program's database still holds only its one table.
    EXPECT_EQ(sqlValue(folder / "other.sqlite", "SELECT count(*) FROM sqlite_schema"), "1");
    std::ifstream notes(folder / "notes.txt");
    std::string line;
    std::getline(notes, line);
    // The text file's content is unchanged after being refused.
    EXPECT_EQ(line, "shopping list: milk, bread, and a much longer line of text");
}

}  // namespace
