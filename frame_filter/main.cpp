// Prints every run of three consecutive CAN frames with the identifiers
// 0x00000300, 0x00000301 and 0x00000302 among the first 11 lines of
// data.csv.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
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

int main()
{
    std::ifstream file(INPUT_FILE);
    // A missing or unreadable log must not pass for one without groups.
    if (!file.is_open()) {
        std::cerr << "frame_filter: cannot open \"" << INPUT_FILE << "\"\n";
        return 1;
    }
    std::vector<std::string> Mesid, Systime, Timelabel, Canchanel, Canid, Len, Data;
    std::vector<std::string>* const window[] = {&Mesid, &Systime, &Timelabel, &Canchanel, &Canid, &Len, &Data};

    int i = 0;
    std::string line;
    while (std::getline(file, line)) {
        ++i;

        std::vector<std::string> fields;
        std::istringstream pieces(line);
        std::string piece;
        while (std::getline(pieces, piece, ','))
            fields.push_back(piece);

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
    // A read error (a directory, an I/O failure) ends getline like the end of
    // the file does; only the stream's bad state tells them apart.
    if (file.bad()) {
        std::cerr << "frame_filter: cannot read \"" << INPUT_FILE << "\"\n";
        return 1;
    }
    return 0;
}
