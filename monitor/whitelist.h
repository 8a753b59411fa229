// The park's own vehicles: plates and their owners' descriptions, paired
// by index and searched from the first entry.
#ifndef MONITOR_WHITELIST_H
#define MONITOR_WHITELIST_H

#include <istream>
#include <ostream>
#include <string>
#include <vector>

// A description is "name department phone", at most this many bytes of UTF-8.
const size_t DESCRIPTION_MAX_BYTES = 49;

// The monitor's whitelist: lpname and id paired by index; info holds a copy
// of each (info[0] the plates, info[1] the descriptions) and serves lookups.
extern std::vector<std::string> lpname;
extern std::vector<std::string> id;
extern std::vector<std::vector<std::string>> info;

// The built-in entries, used when no whitelist file is given.
void builtinWhitelist(std::vector<std::string>& plates, std::vector<std::string>& descriptions);

// Reads UTF-8 lines "plate,owner description" and appends each valid entry.
// Blank lines and lines starting with '#' are skipped; a malformed line is
// reported on errors with its number (source names the file) and skipped.
// Returns the number of lines skipped as malformed.
int parseWhitelist(std::istream& in, const std::string& source, std::vector<std::string>& plates,
                   std::vector<std::string>& descriptions, std::ostream& errors);

// Fills lpname, id and info: from the file at path when it exists, else
// from the built-in entries. Says so on errors when the built-in entries are
// used or when the file gives no entry. Throws std::runtime_error when the
// file exists but cannot be read.
void loadWhitelist(const std::string& path, std::ostream& errors);

#endif
