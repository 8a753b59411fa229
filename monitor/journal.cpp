/*
 * Stores each passage as a row of an SQLite file and reads it back through filtered queries, and
 * also keeps a delivery mark for each destination. The constructor opens the file in one of three
 * modes. For a new writable file it creates the schema; for an existing file it checks the
 * application id and schema version; writers are then switched to WAL mode. Every query goes
 * through the local Statement wrapper, which finalizes its prepared statement when its scope ends
 * and reports any SQLite failure through a callback that throws JournalError by way of fail().
 * Passages leave the journal as Passage values, which passageJson and passageCsv turn into single
 * lines of text.
 */
#include "journal.h"

#include "jsonText.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace {

// "LPRJ": marks the file as this program's journal.
const int APPLICATION_ID = 0x4c50524a;
// A reader (or the publisher's connection) holds the write lock only briefly;
// waits longer than this are failures.
const int BUSY_TIMEOUT_MS = 5000;

// The name that makes SQLite open path itself: it reads a name starting
// with "file:" as a URI (Debian builds it so), which could name another
// file than the one the monitor checked, such as the report.
std::string literalName(const std::string& path)
{
    // A name such as "file:x" becomes "./file:x", which SQLite takes as a plain relative path; any
    // other name, absolute ones included, passes unchanged.
    return path.rfind("file:", 0) == 0 ? "./" + path : path;
}

// How a reader opens the journal: (name, flags) for sqlite3_open_v2. A
// journal in WAL mode needs a "-shm" file beside it even to be read, and
// SQLite creates it when missing; for a reader who may not write the folder
// (an operator reading the service's journal while the monitor is stopped)
// that fails. With no "-wal" file beside it everything committed is in the
// file itself, so it is read as it stands (immutable: nothing is created,
// nothing locked).
std::pair<std::string, int> readerOpening(const std::string& path)
{
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    // This is the folder tested for write access. For a bare name like "journal.db" parent_path is
    // empty, so the current directory "." stands in.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    struct stat status;
    // A writable folder lets SQLite create or reuse the "-shm" file. A "-wal" file that is present
    // may still hold committed rows, so the file alone cannot be read as it stands. Either way the
    // plain open is used.
    if (access(folder.c_str(), W_OK) == 0 || stat((path + "-wal").c_str(), &status) == 0)
        return {literalName(path), flags};
    // A URI of the path: "%", "?" and "#" escaped; an absolute path under an
    // empty authority, so that "//x" stays a path.
    std::string uri = path[0] == '/' ? "file://" : "file:";
    // Each "%", "?" and "#" becomes "%" and two upper-case hex digits of its byte, e.g. "a?b"
    // gives "a%3Fb"; every other byte, slashes included, is copied as it is.
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            // The buffer holds "%", two digits and the terminating NUL, which is exactly its 4
            // bytes.
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return {uri + "?immutable=1", flags | SQLITE_OPEN_URI};
}

// createSchema wraps these statements in one transaction together with the version row and the
// application id. AUTOINCREMENT also makes SQLite keep the sqlite_sequence row that lastId reads.
const char* const SCHEMA = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE passages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused, also after removals
    time TEXT NOT NULL,
    time_ms INTEGER NOT NULL,
    plate TEXT NOT NULL,
    site INTEGER NOT NULL,
    description TEXT NOT NULL,
    votes INTEGER NOT NULL,
    frame INTEGER NOT NULL,
    source TEXT NOT NULL,
    photo TEXT NOT NULL,
    plate_photo TEXT NOT NULL
);
CREATE INDEX passages_by_time ON passages (time_ms);
CREATE INDEX passages_by_plate ON passages (plate);
CREATE TABLE deliveries (destination TEXT PRIMARY KEY, last_id INTEGER NOT NULL);
)sql";

// Statement::passage reads the columns by position in this order, from 0 for id to 10 for
// plate_photo, so a change here must be matched there.
const char* const PASSAGE_COLUMNS =
    "id, time, time_ms, plate, site, description, votes, frame, source, photo, plate_photo";

// A prepared statement, finalized however its scope ends.
class Statement {
public:
    // Every fail passed in this file ends in Journal::fail, which throws, so a prepare error stops
    // construction there. The member fail is set only after a successful prepare, for use by bind
    // and step.
    Statement(sqlite3* db, const std::string& sql, const std::function<void(const std::string&)>& fail)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            fail("cannot prepare a query");
        this->fail = fail;
    }
    // sqlite3_finalize does nothing for a null statement.
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value)
    {
        check(sqlite3_bind_int64(statement, index, value));
        return *this;
    }
    Statement& bind(int index, const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be
        // destroyed before step. The explicit byte length means the text need not end in NUL.
        check(sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row; false when done.
    bool step()
    {
        // Any code other than ROW or DONE throws through fail, so a loop over step ends either
        // after the last row or by exception; an INSERT or DELETE returns DONE, hence false.
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail("query failed");
        return false;
    }

    // A NULL value reads as 0 here, so callers that must tell NULL from 0 ask isNull first.
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        // The text is fetched before the byte count, so the count refers to this UTF-8 text. A
        // NULL value gives a null pointer and thus an empty string.
        const unsigned char* value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char*>(value),
                                   static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                     : std::string();
    }

    // Works only on rows selected in PASSAGE_COLUMNS order; the SELECT * around visit's subquery
    // keeps that order.
    Passage passage() const
    {
        Passage p;
        p.id = integer(0);
        p.time = text(1);
        p.timeMs = integer(2);
        p.plate = text(3);
        // add stores site as 1 or 0; any non-zero value reads as true.
        p.site = integer(4) != 0;
        p.description = text(5);
        p.votes = static_cast<int>(integer(6));
        p.frame = static_cast<long>(integer(7));
        p.source = text(8);
        p.photo = text(9);
        p.platePhoto = text(10);
        return p;
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            fail("cannot bind a value");
    }

    sqlite3_stmt* statement = nullptr;
    std::function<void(const std::string&)> fail;
};

// A field holding a comma, quote, CR or LF is quoted and each inner quote doubled, e.g. a"b,c
// becomes "a""b,c"; other fields pass unchanged.
std::string csvField(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (const char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// createSchema writes this value into schema_version. checkSchema refuses a file with a higher
// version and opens one with an equal or lower version.
const int Journal::SCHEMA_VERSION = 1;

// Only the ISO time is written, not timeMs. Strings go through json::jsonString, while numbers and
// the site flag are written bare.
std::string passageJson(const Passage& p)
{
    return "{\"id\": " + std::to_string(p.id) + ", \"time\": " + json::jsonString(p.time) +
           ", \"plate\": " + json::jsonString(p.plate) + ", \"site\": " + (p.site ? "true" : "false") +
           ", \"description\": " + json::jsonString(p.description) + ", \"frame\": " + std::to_string(p.frame) +
           ", \"votes\": " + std::to_string(p.votes) + ", \"source\": " + json::jsonString(p.source) +
           ", \"photo\": " + json::jsonString(p.photo) + ", \"plate_photo\": " + json::jsonString(p.platePhoto) +
           "}";
}

// Lists the fields in the order passageCsv emits them, so a change to one must go to the other.
std::string passageCsvHeader()
{
    return "id,time,plate,site,description,frame,votes,source,photo,plate_photo";
}

std::string passageCsv(const Passage& p)
{
    return std::to_string(p.id) + "," + csvField(p.time) + "," + csvField(p.plate) + "," +
           (p.site ? "true" : "false") + "," + csvField(p.description) + "," + std::to_string(p.frame) + "," +
           std::to_string(p.votes) + "," + csvField(p.source) + "," + csvField(p.photo) + "," +
           csvField(p.platePhoto);
}

Journal::Journal(const std::string& path, Mode mode) : file(path)
{
    // SQLite would create a missing file even for reading; a reader must
    // not leave an empty database behind a mistyped name.
    struct stat status;
    if (mode == Mode::Read && stat(path.c_str(), &status) != 0)
        throw JournalError("no journal " + path);
    // Read mode takes its name and flags from readerOpening. Update opens read-write without
    // SQLITE_OPEN_CREATE, so a missing file fails in sqlite3_open_v2, while Write may create it.
    const auto [name, flags] =
        mode == Mode::Read ? readerOpening(path)
                           : std::make_pair(literalName(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                                                      (mode == Mode::Write ? SQLITE_OPEN_CREATE : 0));
    if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // On failure sqlite3_open_v2 normally still returns a handle that carries the error
        // message, so the message is read and then the handle is closed; a null handle means none
        // could be allocated.
        const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        db = nullptr;
        throw JournalError("cannot open the journal " + path + ": " + reason);
    }
    // From here db is open, and a destructor does not run when a constructor throws, so the catch
    // below closes db before rethrowing.
    try {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // Extended result codes leave SQLITE_OK, SQLITE_ROW and SQLITE_DONE unchanged, so the
        // comparisons in Statement still hold.
        sqlite3_extended_result_codes(db, 1);
        std::int64_t tableCount;
        {
            // A file with no entries in sqlite_schema is the only case that createSchema handles.
            Statement tables(db, "SELECT count(*) FROM sqlite_schema", [this](const std::string& w) { fail(w); });
            tables.step();  // the first read: a file that is not a database fails here
            tableCount = tables.integer(0);
        }
        // Only Write builds tables in an empty file. An empty file opened by Update or Read goes
        // to checkSchema and is refused for its application id; the empty file JournalLock may
        // create becomes a journal here when it is opened for Write.
        if (tableCount == 0 && mode == Mode::Write)
            createSchema();
        else
            checkSchema();
        // Read connections skip this because switching the journal mode writes to the file.
        if (mode != Mode::Read) {
            // WAL: readers do not block the monitor, nor it them. NORMAL: a
            // committed row survives the process being killed (not a power cut).
            if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr,
                             nullptr) != SQLITE_OK)
                fail("cannot switch to WAL mode");
        }
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
}

Journal::~Journal()
{
    // Every Statement is local to one method and finalized there, so no prepared statement is
    // still open when the connection closes.
    sqlite3_close(db);
}

void Journal::fail(const std::string& what) const
{
    // sqlite3_errmsg gives the message of the latest call on this connection, so fail must come
    // right after the failing call, before another call replaces that message.
    throw JournalError("journal " + file + ": " + what + ": " + sqlite3_errmsg(db));
}

void Journal::createSchema()
{
    // Tables, version row and application id are all set between BEGIN and COMMIT, so a failure
    // before COMMIT is undone by the ROLLBACK below and no half-built schema is left.
    const std::string sql = "BEGIN;" + std::string(SCHEMA) + "INSERT INTO schema_version VALUES (" +
                            std::to_string(SCHEMA_VERSION) + "); PRAGMA application_id = " +
                            std::to_string(APPLICATION_ID) + "; COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message is saved first because the ROLLBACK would replace it.
        const std::string reason = sqlite3_errmsg(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw JournalError("journal " + file + ": cannot create the tables: " + reason);
    }
}

void Journal::checkSchema()
{
    const auto failWith = [this](const std::string& w) { fail(w); };
    Statement id(db, "PRAGMA application_id", failWith);
    // A database of another program has some other application id (0 unless one was set) and is
    // refused before any of its tables are read.
    if (!id.step() || id.integer(0) != APPLICATION_ID)
        throw JournalError(file + " is not a passage journal (a database of another program)");
    Statement version(db, "SELECT max(version) FROM schema_version", failWith);
    // max() over an empty table gives NULL, which reads as 0, so a missing version row passes;
    // only a version above SCHEMA_VERSION, e.g. 2 against 1, is refused.
    version.step();
    if (version.integer(0) > SCHEMA_VERSION)
        throw JournalError("the journal " + file + " has schema version " + std::to_string(version.integer(0)) +
                           ", newer than this program's " + std::to_string(SCHEMA_VERSION));
}

bool Journal::hasMoved() const
{
    int moved = 0;
    // If the file-control call itself fails, this counts as not moved, so only a positive answer
    // from SQLite reports a move.
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

void Journal::release()
{
    // TRUNCATE waits, up to the busy timeout, for readers to leave the WAL, copies all of the WAL
    // into the database file and cuts the WAL to zero bytes.
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        fail("cannot save the WAL into the moved file");
}

std::int64_t Journal::add(const Passage& p)
{
    // The id comes from AUTOINCREMENT, so it is above every id ever given, also after removeBefore
    // has deleted rows.
    Statement insert(db,
                     "INSERT INTO passages (time, time_ms, plate, site, description, votes, frame, source, photo, "
                     "plate_photo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     [this](const std::string& w) { fail("cannot add a passage: " + w); });
    // site is stored as 1 or 0, the values the Site and Other filters in visit compare against.
    insert.bind(1, p.time).bind(2, p.timeMs).bind(3, p.plate).bind(4, std::int64_t(p.site)).bind(5, p.description);
    insert.bind(6, std::int64_t(p.votes)).bind(7, std::int64_t(p.frame)).bind(8, p.source).bind(9, p.photo);
    insert.bind(10, p.platePhoto).step();
    // sqlite3_last_insert_rowid is kept per connection, so it names this INSERT's row; a failed
    // step has already thrown before this line.
    return sqlite3_last_insert_rowid(db);
}

void Journal::visit(const PassageQuery& query, const std::function<bool(const Passage&)>& visit) const
{
    // Numbered parameters give each filter a fixed slot whether or not the others are present. ?1
    // is always bound, so an afterId of 0 starts from the first row.
    std::string sql = std::string("SELECT ") + PASSAGE_COLUMNS + " FROM passages WHERE id > ?1";
    if (query.sinceMs)
        sql += " AND time_ms >= ?2";
    if (query.untilMs)
        sql += " AND time_ms < ?3";
    if (!query.platePrefix.empty())
        sql += " AND substr(plate, 1, length(?4)) = ?4";
    if (query.vehicles != PassageQuery::Vehicles::All)
        sql += query.vehicles == PassageQuery::Vehicles::Site ? " AND site = 1" : " AND site = 0";
    // With newest, the inner query takes the last limit rows by id and the outer query puts them
    // back in ascending order. For ids 1 to 10 and a limit of 3 this gives 8, 9, 10; without
    // newest it gives 1, 2, 3. A limit of 0 or below adds no LIMIT.
    if (query.limit > 0 && query.newest)
        sql = "SELECT * FROM (" + sql + " ORDER BY id DESC LIMIT " + std::to_string(query.limit) + ") ORDER BY id";
    else
        sql += " ORDER BY id" + (query.limit > 0 ? " LIMIT " + std::to_string(query.limit) : std::string());
    Statement select(db, sql, [this](const std::string& w) { fail(w); });
    select.bind(1, query.afterId);
    if (query.sinceMs)
        select.bind(2, *query.sinceMs);
    if (query.untilMs)
        select.bind(3, *query.untilMs);
    if (!query.platePrefix.empty())
        select.bind(4, query.platePrefix);
    // Stepping stops as soon as visit returns false. The statement is finalized when select leaves
    // scope, also when visit throws.
    while (select.step()) {
        if (!visit(select.passage()))
            break;
    }
}

std::vector<Passage> Journal::passages(const PassageQuery& query) const
{
    std::vector<Passage> found;
    // Going through visit gives the same filters and id order as visit itself.
    visit(query, [&found](const Passage& p) {
        found.push_back(p);
        return true;
    });
    return found;
}

std::optional<Passage> Journal::passage(std::int64_t id) const
{
    Statement select(db, std::string("SELECT ") + PASSAGE_COLUMNS + " FROM passages WHERE id = ?",
                     [this](const std::string& w) { fail(w); });
    select.bind(1, id);
    // An id never given, or one already removed, yields nullopt.
    if (!select.step())
        return std::nullopt;
    return select.passage();
}

std::int64_t Journal::lastId() const
{
    // The highest id ever given, also when its row has been removed since.
    Statement select(db, "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'passages'), 0)",
                     [this](const std::string& w) { fail(w); });
    // coalesce gives 0 when sqlite_sequence has no row for passages, that is, before the first
    // add.
    select.step();
    return select.integer(0);
}

std::int64_t Journal::lastIdBefore(std::int64_t beforeMs) const
{
    Statement select(db, "SELECT coalesce(max(id), 0) FROM passages WHERE time_ms < ?",
                     [this](const std::string& w) { fail(w); });
    // This is the highest id among rows earlier than the instant, not the id of the latest
    // instant. Ids follow insertion, so rows (id 5, 100 ms) and (id 6, 90 ms) with beforeMs 95
    // give 6.
    select.bind(1, beforeMs).step();
    return select.integer(0);
}

std::int64_t Journal::countAfter(std::int64_t afterId) const
{
    Statement select(db, "SELECT count(*) FROM passages WHERE id > ?", [this](const std::string& w) { fail(w); });
    // Only rows still held are counted, so after removals the result can be below lastId() minus
    // afterId.
    select.bind(1, afterId).step();
    return select.integer(0);
}

std::vector<Passage> Journal::removeBefore(std::int64_t beforeMs)
{
    PassageQuery old;
    old.untilMs = beforeMs;
    // The rows are read with the same time_ms < beforeMs condition the DELETE uses, so the caller
    // gets the photo paths of the rows it takes. When nothing matches, no DELETE runs.
    std::vector<Passage> removed = passages(old);
    if (!removed.empty()) {
        Statement remove(db, "DELETE FROM passages WHERE time_ms < ?",
                         [this](const std::string& w) { fail("cannot remove old passages: " + w); });
        remove.bind(1, beforeMs).step();
    }
    return removed;
}

std::optional<std::int64_t> Journal::delivered(const std::string& destination) const
{
    Statement select(db, "SELECT last_id FROM deliveries WHERE destination = ?",
                     [this](const std::string& w) { fail(w); });
    select.bind(1, destination);
    // nullopt tells a destination that never recorded apart from one recorded at 0.
    if (!select.step())
        return std::nullopt;
    return select.integer(0);
}

void Journal::setDelivered(const std::string& destination, std::int64_t id)
{
    // The upsert keeps one row per destination, its primary key. The first call inserts; later
    // calls overwrite last_id unconditionally, even with a lower id.
    Statement upsert(db,
                     "INSERT INTO deliveries (destination, last_id) VALUES (?1, ?2) "
                     "ON CONFLICT (destination) DO UPDATE SET last_id = ?2",
                     [this](const std::string& w) { fail("cannot record a delivery: " + w); });
    upsert.bind(1, destination).bind(2, id).step();
}

std::optional<std::int64_t> Journal::furthestDelivered() const
{
    Statement select(db, "SELECT MAX(last_id) FROM deliveries", [this](const std::string& w) { fail(w); });
    // MAX over an empty table still returns one row holding NULL, hence the isNull test;
    // destinations at 12 and 40 give 40.
    if (!select.step() || select.isNull(0))
        return std::nullopt;
    return select.integer(0);
}
