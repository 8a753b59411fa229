#include "whitelist.h"

#include "PlateFormat.h"
#include "jsonText.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

std::vector<std::string> lpname;
std::vector<std::string> id;
std::vector<std::vector<std::string>> info;

namespace {

std::string trimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The next line of in without its end: "\n", "\r\n" or a lone "\r" (as
// old spreadsheet exports write), so entries are never run together.
bool nextLine(std::istream& in, std::string& line)
{
    line.clear();
    std::istream::int_type c;
    while ((c = in.get()) != std::istream::traits_type::eof()) {
        if (c == '\n')
            return true;
        if (c == '\r') {
            if (in.peek() == '\n')
                in.get();
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

}  // namespace

void builtinWhitelist(std::vector<std::string>& plates, std::vector<std::string>& descriptions)
{
    // Site data: the park's vehicles and their owners. 皖A195K9 belongs to
    // two owners; lookups show its first listing.
    const char* const entries[][2] = {
        {"皖A195K9", "张伟 行政部 13800000001"},
        {"皖AT022C", "王芳 研发部 13800000002"},
        {"京A12345", "李娜 财务部 13800000003"},
        {"皖A195K9", "刘洋 行政部 13800000004"},
        {"沪B8K2Q6", "陈静 市场部 13800000005"},
        {"粤BD12345", "杨磊 研发部 13800000006"},
        {"皖AUJ299", "赵敏 后勤部 13800000007"},
        {"苏E5T7M9", "黄强 销售部 13800000008"},
    };
    for (const auto& entry : entries) {
        plates.push_back(entry[0]);
        descriptions.push_back(entry[1]);
    }
}

int parseWhitelist(std::istream& in, const std::string& source, std::vector<std::string>& plates,
                   std::vector<std::string>& descriptions, std::ostream& errors)
{
    int skipped = 0;
    int number = 0;
    std::string line;
    while (nextLine(in, line)) {
        number++;
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);  // byte-order mark
        const std::string content = trimBlanks(line);
        if (content.empty() || content[0] == '#')
            continue;

        std::string problem;
        const size_t comma = content.find(',');
        std::string plate, description;
        if (!json::isUtf8(content)) {
            problem = "not valid UTF-8";
        } else if (comma == std::string::npos) {
            problem = "expected \"plate,owner description\"";
        } else {
            plate = trimBlanks(content.substr(0, comma));
            description = trimBlanks(content.substr(comma + 1));
            if (!pr::isPlateFormat(plate))
                problem = "\"" + plate + "\" is not a plate number";
            else if (description.empty())
                problem = "the owner description is empty";
            else if (description.size() > DESCRIPTION_MAX_BYTES)
                problem = "the owner description has " + std::to_string(description.size()) +
                          " bytes, at most " + std::to_string(DESCRIPTION_MAX_BYTES) + " are allowed";
        }
        if (!problem.empty()) {
            errors << "lpr_monitor: " << source << " line " << number << ": " << problem << "; line skipped\n";
            skipped++;
            continue;
        }
        plates.push_back(plate);
        descriptions.push_back(description);
    }
    return skipped;
}

void loadWhitelist(const std::string& path, std::ostream& errors)
{
    lpname.clear();
    id.clear();
    info.clear();
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        std::ifstream file(path, std::ios::binary);
        if (!file || S_ISDIR(status.st_mode))
            throw std::runtime_error("cannot read the whitelist file " + path);
        const int skipped = parseWhitelist(file, path, lpname, id, errors);
        if (file.bad())
            throw std::runtime_error("error while reading the whitelist file " + path);
        if (lpname.empty()) {
            errors << "lpr_monitor: the whitelist " << path
                   << (skipped ? " has no valid entry" : " is empty") << "; no vehicle counts as a site vehicle\n";
        }
    } else if (errno != ENOENT) {
        // There, but out of reach (a loop of links, a folder the user may
        // not enter): the demo list would count strangers as site vehicles.
        throw std::runtime_error("cannot read the whitelist file " + path + ": " + std::strerror(errno));
    } else if (lstat(path.c_str(), &status) == 0) {
        // A link to a list that is gone (a moved share, an unmounted disk):
        // the site's list was meant, not the demo one.
        throw std::runtime_error("cannot read the whitelist file " + path + ": it is a link to a missing file");
    } else {
        builtinWhitelist(lpname, id);
        errors << "lpr_monitor: no whitelist file " << path << "; using the built-in demo list of " << lpname.size()
               << " entries\n";
    }
    info.push_back(lpname);
    info.push_back(id);
}
