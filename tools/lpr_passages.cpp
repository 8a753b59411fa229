// lpr_passages: prints the passages of the monitor's journal, oldest first,
// as JSON lines (the events' fields with the passage id, the votes, the
// source and the photographs' paths) or as CSV.
//
//   lpr_passages [--db FILE] [--since WHEN] [--until WHEN] [--plate TEXT]
//                [--site | --other] [--csv]
//
// WHEN is a date (2026-12-14: --since from its start, --until to its end) or
// an ISO time (2026-12-14T08:30, with seconds, milliseconds and an offset
// as wanted; local time without one). --plate matches the plates that start
// with TEXT, a whole plate included. Exit status 1 with a message for a
// missing file or a file that is not a journal, 2 for a bad command line.

#include "journal.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

namespace {

const char* const USAGE =
    "usage: lpr_passages [--db FILE] [--since WHEN] [--until WHEN] [--plate TEXT] [--site | --other] [--csv]\n"
    "  WHEN: a date (2026-12-14) or an ISO time (2026-12-14T08:30[:05[.250]][+08:00|Z])\n";

struct Options {
    std::string db = "events.sqlite";
    PassageQuery query;
    bool csv = false;
};

// Digits of text from at, exactly count of them; -1 when they are not.
int digits(const std::string& text, size_t at, size_t count)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (size_t i = at; i < at + count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A date or an ISO time as milliseconds since 1970; a bare date means its
// start, or with endOfDay the start of the next day.
std::optional<std::int64_t> parseWhen(const std::string& text, bool endOfDay)
{
    std::tm tm = {};
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    // The calendar would carry a day past the month's end into the next month.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || text[4] != '-' ||
        text[7] != '-')
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    size_t at = 10;
    int millis = 0;
    if (text.size() == at) {
        if (endOfDay)
            tm.tm_mday += 1;
    } else {
        if (text[at] != 'T' && text[at] != ' ')
            return std::nullopt;
        tm.tm_hour = digits(text, at + 1, 2);
        tm.tm_min = digits(text, at + 4, 2);
        if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || text.size() < at + 6 ||
            text[at + 3] != ':')
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            tm.tm_sec = digits(text, at + 1, 2);
            if (tm.tm_sec < 0 || tm.tm_sec > 60)
                return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                millis = digits(text, at + 1, 3);
                if (millis < 0)
                    return std::nullopt;
                at += 4;
            }
        }
    }
    std::time_t seconds;
    if (at == text.size()) {
        seconds = std::mktime(&tm);  // local time
    } else if (text.substr(at) == "Z") {
        seconds = timegm(&tm);
    } else {
        const char sign = text[at];
        const int hours = digits(text, at + 1, 2);
        const size_t minutesAt = at + 3 + (text.size() > at + 3 && text[at + 3] == ':' ? 1 : 0);
        const int minutes = digits(text, minutesAt, 2);
        if ((sign != '+' && sign != '-') || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 ||
            minutesAt + 2 != text.size())
            return std::nullopt;
        seconds = timegm(&tm) - (sign == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    }
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + millis;
}

// Returns false (after a message) when the command line is unusable.
bool parseArguments(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool takesValue = arg == "--db" || arg == "--since" || arg == "--until" || arg == "--plate";
        if (takesValue && i + 1 >= argc) {
            std::cerr << "lpr_passages: " << arg << " needs a value\n" << USAGE;
            return false;
        }
        if (arg == "--db") {
            options.db = argv[++i];
        } else if (arg == "--since" || arg == "--until") {
            const std::string when = argv[++i];
            const std::optional<std::int64_t> ms = parseWhen(when, arg == "--until");
            if (!ms) {
                std::cerr << "lpr_passages: " << arg << " takes a date or an ISO time, not \"" << when << "\"\n"
                          << USAGE;
                return false;
            }
            (arg == "--since" ? options.query.sinceMs : options.query.untilMs) = ms;
        } else if (arg == "--plate") {
            options.query.platePrefix = argv[++i];
        } else if (arg == "--site" || arg == "--other") {
            const auto vehicles = arg == "--site" ? PassageQuery::Vehicles::Site : PassageQuery::Vehicles::Other;
            if (options.query.vehicles != PassageQuery::Vehicles::All && options.query.vehicles != vehicles) {
                std::cerr << "lpr_passages: --site and --other exclude each other\n" << USAGE;
                return false;
            }
            options.query.vehicles = vehicles;
        } else if (arg == "--csv") {
            options.csv = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else {
            std::cerr << "lpr_passages: unknown argument " << arg << "\n" << USAGE;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArguments(argc, argv, options))
        return 2;
    try {
        const Journal journal(options.db, Journal::Mode::Read);
        if (options.csv)
            std::cout << passageCsvHeader() << "\n";
        journal.visit(options.query, [&options](const Passage& passage) {
            std::cout << (options.csv ? passageCsv(passage) : passageJson(passage)) << "\n";
            return static_cast<bool>(std::cout);
        });
    } catch (const JournalError& e) {
        std::cerr << "lpr_passages: " << e.what() << "\n";
        return 1;
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
