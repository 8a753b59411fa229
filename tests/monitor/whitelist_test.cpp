// The whitelist: the built-in table and the whitelist.csv reader.
#include "PlateFormat.h"
#include "temporaryDirectory.h"
#include "whitelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The built-in table has eight entries in parallel vectors, so plates[i] goes with
// descriptions[i]; the checks below hold for each entry.
TEST(Whitelist, BuiltInTable)
{
    std::vector<std::string> plates, descriptions;
    builtinWhitelist(plates, descriptions);
    ASSERT_EQ(plates.size(), 8u);
    ASSERT_EQ(descriptions.size(), 8u);
    // One plate is listed twice, with two descriptions.
    std::set<std::string> distinct(plates.begin(), plates.end());
    // Eight entries but seven distinct plates, because one plate appears twice with different
    // descriptions.
    EXPECT_EQ(distinct.size(), 7u);
    for (size_t i = 0; i < plates.size(); i++) {
        EXPECT_TRUE(pr::isPlateFormat(plates[i])) << plates[i];
        // Each description fits within DESCRIPTION_MAX_BYTES and has exactly two blanks, so it
        // splits into three fields.
        EXPECT_LE(descriptions[i].size(), DESCRIPTION_MAX_BYTES) << descriptions[i];
        // name, department and phone separated by single blanks
        EXPECT_EQ(std::count(descriptions[i].begin(), descriptions[i].end(), ' '), 2) << descriptions[i];
    }
    // The demo recording shows both lists: some of its plates are the park's, some not.
    const std::string demo[] = {"皖A195K9", "皖A256R2", "皖AMK620", "皖AT022C", "皖AUJ299"};
    // Between one and four of the five demo plates must be listed, so the demo shows both listed
    // and unlisted cars.
    int listed = 0;
    for (const std::string& plate : demo)
        listed += distinct.count(plate);
    EXPECT_GT(listed, 0);
    EXPECT_LT(listed, 5);
}

// run.sh copies demo/whitelist.csv where the monitor looks for its list; a
// run without it falls back to the built-in table. Both must say the same.
TEST(Whitelist, DemoFileMatchesTheBuiltInTable)
{
    std::vector<std::string> builtPlates, builtDescriptions, filePlates, fileDescriptions;
    builtinWhitelist(builtPlates, builtDescriptions);
    // LPR_SOURCE_DIR is a compile-time macro for the source tree, so the test reads the checked-in
    // CSV rather than a copy.
    const std::string path = std::string(LPR_SOURCE_DIR) + "/demo/whitelist.csv";
    std::ifstream file(path);
    ASSERT_TRUE(file.is_open()) << path;
    std::ostringstream errors;
    // parseWhitelist returns how many lines it skipped, so zero means every non-blank, non-comment
    // line was accepted.
    EXPECT_EQ(parseWhitelist(file, path, filePlates, fileDescriptions, errors), 0) << errors.str();
    EXPECT_EQ(filePlates, builtPlates);
    EXPECT_EQ(fileDescriptions, builtDescriptions);
}

TEST(Whitelist, ParsesLinesAndReportsMalformedOnes)
{
    const std::string fifty(50, 'x');
    const std::string fortyNine(49, 'x');
    std::istringstream in("\xEF\xBB\xBF"
                          "皖A195K9,张伟 行政部 13800000001\r\n"   // 1: BOM and CRLF
                          "\n"                                         // 2: blank
                          "# plate,owner\n"                            // 3: comment
                          "京A12345 , 李娜 财务部 13800000003\n"       // 4: blanks around fields
                          "皖A195K9\n"                                 // 5: no comma
                          "皖AO95K9,王芳 研发部 13800000002\n"         // 6: not a plate
                          "沪B8K2Q6,\n"                                // 7: empty description
                          "沪B8K2Q6," + fifty + "\n"                   // 8: 50 bytes
                          "沪B8K2Q6," + fortyNine + "\n"               // 9: 49 bytes
                          "苏E5T7M9,\xE9\x99 broken\n"                 // 10: invalid UTF-8
                          "皖A195K9,刘洋 行政部 13800000004, ext 2\n"); // 11: commas in the description
    std::vector<std::string> plates, descriptions;
    std::ostringstream errors;
    const int skipped = parseWhitelist(in, "whitelist.csv", plates, descriptions, errors);

    // Five rejected lines (5, 6, 7, 8, 10). Blank and comment lines are ignored without counting
    // as skipped.
    EXPECT_EQ(skipped, 5);
    // Accepted plates keep file order, and a repeated plate is stored again rather than merged.
    EXPECT_EQ(plates, (std::vector<std::string>{"皖A195K9", "京A12345", "沪B8K2Q6", "皖A195K9"}));
    EXPECT_EQ(descriptions, (std::vector<std::string>{"张伟 行政部 13800000001", "李娜 财务部 13800000003",
                                                      fortyNine, "刘洋 行政部 13800000004, ext 2"}));
    const std::string messages = errors.str();
    // Each message starts with the given source name, then "line N:"; accepted lines produce none.
    for (const char* line : {"line 5:", "line 6:", "line 7:", "line 8:", "line 10:"})
        EXPECT_NE(messages.find(std::string("whitelist.csv ") + line), std::string::npos) << line << "\n" << messages;
    for (const char* line : {"line 1:", "line 4:", "line 9:", "line 11:"})
        EXPECT_EQ(messages.find(std::string("whitelist.csv ") + line), std::string::npos) << line;
}

using WhitelistFile = TemporaryDirectory;

TEST_F(WhitelistFile, FileReplacesTheBuiltInTable)
{
    // The fixture's fresh directory has no whitelist.csv yet, so this first load falls back to the
    // eight built-in entries.
    const std::string path = dir + "/whitelist.csv";
    std::ostringstream errors;
    loadWhitelist(path, errors);
    EXPECT_EQ(lpname.size(), 8u);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], lpname);
    EXPECT_EQ(info[1], id);

    // The second load replaces the previous list instead of appending, and a bad line is reported
    // while the good line before it is kept.
    std::ofstream(path) << "皖AMK620,周杰 保卫部 13900000000\nbad line\n";
    loadWhitelist(path, errors);
    EXPECT_EQ(lpname, std::vector<std::string>{"皖AMK620"});
    EXPECT_EQ(id, std::vector<std::string>{"周杰 保卫部 13900000000"});
    // After a reload, info[0] still matches lpname.
    EXPECT_EQ(info[0], lpname);
    EXPECT_NE(errors.str().find(path + " line 2:"), std::string::npos) << errors.str();
}

TEST_F(WhitelistFile, UnreadableFileIsAnError)
{
    // Only a file that is not there at all falls back to the demo list.
    const std::string folder = dir + "/whitelist.csv";
    // Four paths that are not plain missing files: a directory, a symlink pointing to itself, a
    // path under a regular file, and a dangling symlink. Each must throw instead of falling back.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string loop = dir + "/loop.csv";
    ASSERT_EQ(symlink("loop.csv", loop.c_str()), 0);
    const std::string underAFile = dir + "/plain/whitelist.csv";
    std::ofstream(dir + "/plain") << "x";
    const std::string dangling = dir + "/moved.csv";
    ASSERT_EQ(symlink("/nonexistent/share/whitelist.csv", dangling.c_str()), 0);
    for (const std::string& path : {folder, loop, underAFile, dangling}) {
        std::ostringstream errors;
        try {
            loadWhitelist(path, errors);
            ADD_FAILURE() << path << " was taken as a whitelist or as missing: " << errors.str();
        } catch (const std::runtime_error& e) {
            // The exception text names the offending path.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(Whitelist, LinesEndedByALoneCarriageReturnStayApart)
{
    // A lone carriage return ends a line, just as CRLF and LF do, including a trailing one at the
    // end of input.
    std::istringstream in("皖A195K9,张伟\r京A12345,李娜\r\n沪B8K2Q6,陈静\r");
    std::vector<std::string> plates, descriptions;
    std::ostringstream errors;
    EXPECT_EQ(parseWhitelist(in, "whitelist.csv", plates, descriptions, errors), 0) << errors.str();
    EXPECT_EQ(plates, (std::vector<std::string>{"皖A195K9", "京A12345", "沪B8K2Q6"}));
    EXPECT_EQ(descriptions, (std::vector<std::string>{"张伟", "李娜", "陈静"}));
}

}  // namespace
