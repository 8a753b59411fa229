// The passage journal: one SQLite row per passage, with the paths of its
// photographs, kept for a number of days. WAL mode lets other programs (the
// lpr_passages tool, a web page) read while the monitor writes. Every SQL
// statement of the journal lives in journal.cpp.
#ifndef MONITOR_JOURNAL_H
#define MONITOR_JOURNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

// One passage as the journal holds it.
struct Passage {
    std::int64_t id = 0;        // the row id, from 1; 0 before the row is written
    std::string time;           // ISO 8601 with milliseconds and offset, as the events
    std::int64_t timeMs = 0;    // the same instant, milliseconds since 1970 (UTC)
    std::string plate;
    bool site = false;          // on the whitelist
    std::string description;    // the owner, "" for other vehicles
    int votes = 0;              // votes of the confirmed reading
    long frame = 0;             // frame number in the source
    std::string source;         // the video source, without credentials
    std::string photo;          // annotated full frame (JPEG), "" when none was written
    std::string platePhoto;     // the plate image (JPEG), "" when none was written
};

// {"id": 7, "time": ..., "plate": ..., "site": true, "description": ...,
//  "frame": 120, "votes": 30, "source": ..., "photo": ..., "plate_photo": ...}
// on one line, without the newline.
std::string passageJson(const Passage& passage);

// The header line of passageCsv, and one passage as a CSV line (RFC 4180
// quoting), both without the newline.
std::string passageCsvHeader();
std::string passageCsv(const Passage& passage);

// A failure of the journal, naming its file and what SQLite said.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which passages a query returns, oldest first.
struct PassageQuery {
    std::int64_t afterId = 0;             // only ids above this
    std::optional<std::int64_t> sinceMs;  // only passages at or after this instant
    std::optional<std::int64_t> untilMs;  // only passages before this instant
    std::string platePrefix;              // only plates starting with this ("" for all)
    enum class Vehicles { All, Site, Other } vehicles = Vehicles::All;
    int limit = 0;                        // at most this many; 0 for no limit
    bool newest = false;                  // with a limit: the newest that match, not the oldest
};

class Journal {
public:
    enum class Mode {
        Write,   // creates the file and its schema when missing
        Update,  // the file must exist and be a journal; it is written, never made
        Read,    // the file must exist and be a journal; nothing is written
    };

    // Opens the journal at path. Throws JournalError when the file cannot be
    // opened or created, is not an SQLite database, holds other tables (a
    // file of some other program) or was written by a newer schema.
    Journal(const std::string& path, Mode mode);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    const std::string& path() const { return file; }

    // Writes passage as a new row and returns its id. Throws JournalError.
    // The writer asks hasMoved() first.
    std::int64_t add(const Passage& passage);

    // Whether the path no longer names the file this connection has open:
    // the journal was removed, or replaced by another file, since it was
    // opened. Rows written now would go to a file nobody reads again.
    bool hasMoved() const;

    // Before a moved journal is closed: copies what its WAL holds into the
    // file and empties the WAL. The WAL is found by the path, so a file put
    // at the path would otherwise take the rows over as its own. Throws
    // JournalError when it cannot (a reader holds the WAL past the busy
    // timeout).
    void release();

    // Passages that match, oldest first, one at a time to visit (which may
    // return false to stop), or all at once.
    void visit(const PassageQuery& query, const std::function<bool(const Passage&)>& visit) const;
    std::vector<Passage> passages(const PassageQuery& query) const;

    // One passage by id, if the journal holds it.
    std::optional<Passage> passage(std::int64_t id) const;

    // The highest id written so far (0 for none), the highest id of the
    // passages before the instant beforeMs (0 for none), and the number of
    // passages with an id above afterId.
    std::int64_t lastId() const;
    std::int64_t lastIdBefore(std::int64_t beforeMs) const;
    std::int64_t countAfter(std::int64_t afterId) const;

    // Removes the passages from before the instant beforeMs and returns them,
    // so that their photographs can be removed too.
    std::vector<Passage> removeBefore(std::int64_t beforeMs);

    // How far a publisher has delivered: the id of the last passage that
    // reached the named destination, or nothing when it never recorded one.
    std::optional<std::int64_t> delivered(const std::string& destination) const;
    void setDelivered(const std::string& destination, std::int64_t id);
    // The furthest any destination recorded so far has delivered, or
    // nothing when none has recorded.
    std::optional<std::int64_t> furthestDelivered() const;

    // The version of the schema this module writes.
    static const int SCHEMA_VERSION;

private:
    void createSchema();
    void checkSchema();
    [[noreturn]] void fail(const std::string& what) const;

    std::string file;
    sqlite3* db = nullptr;
};

#endif
