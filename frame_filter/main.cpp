// Prints every run of three consecutive CAN frames with the identifiers
// 0x00000300, 0x00000301 and 0x00000302 among the first 11 lines of
// data.csv.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

const char* const INPUT_FILE = "data.csv";
const int MAX_LINES = 11;
const size_t GROUP_SIZE = 3;
const char* const GROUP_IDS[GROUP_SIZE] = {"0x00000300", "0x00000301", "0x00000302"};

// Column of each used field in a line.
const size_t MESID = 0, SYSTIME = 1, TIMELABEL = 2, CANCHANEL = 3, CANID = 5, LEN = 8, DATA = 9;

void trimLeft(std::string& str, const char* set)
{
    str.erase(0, str.find_first_not_of(set));
}

void trimRight(std::string& str, const char* set)
{
    // find_last_not_of gives npos when every character is in the set, and
    // npos + 1 wraps to 0, which empties the string.
    str.erase(str.find_last_not_of(set) + 1);
}

// A missing field reads as empty: short lines (an empty line included) carry
// fewer than ten fields.
std::string field(const std::vector<std::string>& fields, size_t index)
{
    return index < fields.size() ? fields[index] : std::string();
}

// The lines of a log. Lines end at LF; the CRs before it (CRLF, or the
// CR CR LF of logs written twice through a text mode) stay in the line,
// where Trim removes them. A log whose first line ends, after its ten
// fields, in CRs with no LF (saved by old tools) ends every line at a CR
// instead, or at a CRLF. Only the fields up to the data field are kept:
// later ones are never read, and a long line costs no memory for them.
class LogLines {
public:
    explicit LogLines(std::istream& in) : in_(in) {}

    // Reads the next line into `line`, without its end. False when nothing
    // is left to read.
    bool next(std::string& line)
    {
        line.clear();
        commas_ = 0;
        if (emptyLinesOwed_ > 0) {
            --emptyLinesOwed_;
            return true;
        }
        bool any = false;
        for (int c; (c = in_.get()) != std::char_traits<char>::eof();) {
            const bool afterCrEnd = endedAtCr_;
            endedAtCr_ = false;
            // A CRLF in a log of lone CRs is one line end.
            if (c == '\n' && afterCrEnd)
                continue;
            any = true;
            if (c == '\n') {
                if (end_ == End::Unknown)
                    end_ = End::Lf;
                return true;
            }
            if (c != '\r' || end_ == End::Lf) {
                keep(line, static_cast<char>(c));
                continue;
            }
            if (end_ == End::Cr) {
                endedAtCr_ = true;
                return true;
            }
            // The first line end decides: CRs then LF, or CRs alone.
            int crs = 1;
            while (in_.peek() == '\r') {
                in_.get();
                ++crs;
            }
            if (in_.peek() == '\n') {
                end_ = End::Lf;
                line.append(crs, '\r');
                continue;
            }
            // A CR inside the first frame's fields is a stray one, not the
            // end of a line: a frame line holds ten fields.
            if (!line.empty() && commas_ < DATA) {
                line.append(crs, '\r');
                continue;
            }
            end_ = End::Cr;
            emptyLinesOwed_ = crs - 1;
            return true;
        }
        return any;
    }

private:
    enum class End { Unknown, Lf, Cr };

    void keep(std::string& line, char c)
    {
        if (commas_ > DATA)
            return;
        if (c == ',')
            ++commas_;
        line.push_back(c);
    }

    std::istream& in_;
    End end_ = End::Unknown;
    int emptyLinesOwed_ = 0;  // lone-CR logs: the empty lines read ahead
    bool endedAtCr_ = false;  // lone-CR logs: the last line ended at a CR
    size_t commas_ = 0;       // in the line being read
};

// The fields of a line split at ",", as far as the last used one. A
// separator at the very end gives no trailing empty field.
std::vector<std::string> leadingFields(const std::string& line)
{
    std::vector<std::string> fields;
    for (size_t start = 0; start < line.size() && fields.size() <= DATA;) {
        size_t comma = line.find(',', start);
        if (comma == std::string::npos)
            comma = line.size();
        fields.emplace_back(line, start, comma - start);
        start = comma + 1;
    }
    return fields;
}

}  // namespace

// Strips white space, a leading "x|", "=" and quotes, then every blank.
std::string Trim(std::string& str)
{
    trimLeft(str, " \t\r\n");
    trimRight(str, " \t\r\n");
    trimLeft(str, "x|");
    trimLeft(str, "=");
    trimLeft(str, "\"");
    trimRight(str, "\"");
    // One pass: erasing blank by blank is quadratic on long lines.
    str.erase(std::remove(str.begin(), str.end(), ' '), str.end());
    return str;
}

// Writes the first character of str on a line of its own (the character with
// code 0 when str is empty). Converts nothing.
int strHex2int(std::string str)
{
    std::cout << str[0] << std::endl;
    return 1;
}

// Prints the groups among the first MAX_LINES lines of the log.
void printGroups(std::istream& in)
{
    std::vector<std::string> Mesid, Systime, Timelabel, Canchanel, Canid, Len, Data;
    std::vector<std::string>* const window[] = {&Mesid, &Systime, &Timelabel, &Canchanel, &Canid, &Len, &Data};

    int i = 0;
    std::string line;
    LogLines lines(in);
    while (lines.next(line)) {
        ++i;

        const std::vector<std::string> fields = leadingFields(line);

        const size_t used[] = {MESID, SYSTIME, TIMELABEL, CANCHANEL, CANID, LEN, DATA};
        for (size_t c = 0; c < 7; ++c) {
            std::string value = field(fields, used[c]);
            window[c]->push_back(Trim(value));
        }

        if (Canid.size() == GROUP_SIZE) {
            if (Canid[0] == GROUP_IDS[0] && Canid[1] == GROUP_IDS[1] && Canid[2] == GROUP_IDS[2]) {
                for (size_t k = 0; k < GROUP_SIZE; ++k) {
                    std::cout << Mesid[k] << '\t' << Systime[k] << '\t' << Timelabel[k] << '\t' << Canchanel[k]
                              << '\t' << Canid[k] << '\t' << Len[k] << '\t' << Data[k] << std::endl;
                    strHex2int(Data[k].substr(0, 4));
                }
                // Groups never overlap: the next one starts afresh.
                for (auto* column : window)
                    column->clear();
            } else {
                for (auto* column : window)
                    column->erase(column->begin());
            }
        }

        if (i >= MAX_LINES)
            break;
    }
}

int main()
{
    std::ifstream file(INPUT_FILE);
    // A missing or unreadable log must not pass for one without groups.
    if (!file.is_open()) {
        std::cerr << "frame_filter: cannot open \"" << INPUT_FILE << "\"\n";
        return 1;
    }
    try {
        printGroups(file);
    } catch (const std::bad_alloc&) {
        // A used field longer than memory holds (a log with no line ends).
        std::cerr << "frame_filter: a line of \"" << INPUT_FILE << "\" is too long to read\n";
        return 1;
    }
    // A read error (a directory, an I/O failure) ends reading like the end of
    // the file does; only the stream's bad state tells them apart.
    if (file.bad()) {
        std::cerr << "frame_filter: cannot read \"" << INPUT_FILE << "\"\n";
        return 1;
    }
    // Groups that never reached their reader (a full disk, a closed output)
    // must not pass for printed ones either.
    if (!std::cout.flush()) {
        std::cerr << "frame_filter: cannot write the groups to standard output\n";
        return 1;
    }
    return 0;
}
