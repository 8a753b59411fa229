// Runs the frame_filter program in a fresh directory holding a given
// data.csv and compares its standard output byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

using namespace std::string_literals;

namespace {

// Holds one run's results. output is everything written to standard output, NUL bytes included,
// and errors is the text of the standard-error file. status is the raw wait status, to be read
// with WIFEXITED and WEXITSTATUS.
struct FilterRun {
    std::string output;
    std::string errors;  // standard error
    int status;          // as returned by pclose
};

// Reads the file whole in binary so CR and NUL bytes survive; a missing file just leaves the
// stream failed and yields an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Runs the program in a fresh directory that `prepare` fills; `redirect`
// (a shell redirection of its standard output) replaces the pipe, and
// `before` is a shell command run first in the same shell.
template <class Prepare>
FilterRun runFilterIn(Prepare prepare, const std::string& redirect = "", const std::string& before = "")
{
    // mkdtemp fills in the XXXXXX in place and creates a directory that only this run uses.
    std::string dir = (std::filesystem::temp_directory_path() / "frame_filter_test_XXXXXX").string();
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("cannot create a temporary directory");
    // Standard error goes to a file beside the directory, not inside it, so the program sees only
    // what prepare put there.
    const std::string errorsPath = dir + ".stderr";
    prepare(dir);
    // The command changes into the directory because the program is given data.csv only there.
    // before runs in the same shell so a ulimit binds the program, and redirect follows the
    // program's name so it can replace or close the piped standard output.
    const std::string command =
        "cd '" + dir + "' && " + before + " '" FRAME_FILTER_EXE "' 2>'" + errorsPath + "' " + redirect;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    FilterRun run;
    char buffer[4096];
    size_t n;
    // Reads in blocks until end of file rather than by line, so NUL bytes and lone CRs in the
    // output are kept exactly.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    // pclose waits for the shell and returns its wait status.
    run.status = pclose(pipe);
    run.errors = slurp(errorsPath);
    // Both the directory and the standard-error file are removed after every run, so no run sees
    // another's leftovers.
    std::filesystem::remove_all(dir);
    std::filesystem::remove(errorsPath);
    return run;
}

// Runs the program with `csv` as data.csv (no data.csv at all when absent).
FilterRun runFilter(const std::optional<std::string>& csv, const std::string& redirect = "",
                    const std::string& before = "")
{
    return runFilterIn(
        [&csv](const std::string& dir) {
            // An empty optional writes no file at all, while an empty string writes an empty
            // data.csv; the tests expect an error for the first and success for the second.
            if (csv) {
                std::ofstream file(dir + "/data.csv", std::ios::binary);
                file << *csv;
            }
        },
        redirect, before);
}

bool exitedWithZero(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CAN frame line with ten fields; only 0-3, 5, 8 and 9 are used.
std::string frame(const std::string& mesid, const std::string& canid, const std::string& data)
{
    // For example, frame("1", ID0, "A1") gives "1,T1,L1,1,unused4,0x00000300,unused6,unused7,8,A1"
    // and a newline.
    return mesid + ",T" + mesid + ",L" + mesid + ",1,unused4," + canid + ",unused6,unused7,8," + data + "\n";
}

// The two output lines of a frame written by frame().
std::string printed(const std::string& mesid, const std::string& canid, const std::string& data)
{
    // The first line joins the seven used fields with tabs, and the second holds the data's first
    // character. When data is empty, the second line is a single NUL byte, built with the s
    // literal so that byte is kept. For example, printed("1", ID0, "A1") gives
    // "1\tT1\tL1\t1\t0x00000300\t8\tA1\nA\n".
    return mesid + "\tT" + mesid + "\tL" + mesid + "\t1\t" + canid + "\t8\t" + data + "\n" +
           (data.empty() ? "\0"s : data.substr(0, 1)) + "\n";
}

// ID0, ID1 and ID2 form a group when they appear on consecutive lines in that order; OTHER never
// matches.
const std::string ID0 = "0x00000300", ID1 = "0x00000301", ID2 = "0x00000302", OTHER = "0x00000123";

// Non-matching lines that push a group further down the log, to test how far the program reads.
std::string fillers(int count)
{
    std::string lines;
    for (int k = 0; k < count; ++k)
        lines += frame("f" + std::to_string(k), OTHER, "00");
    return lines;
}

}  // namespace

TEST(FrameFilter, PrintsExactlyTheMatchingGroups)
{
    struct Case {
        const char* what;
        std::optional<std::string> csv;
        std::string expected;
    } cases[] = {
        {"group on lines 1 to 3",
         "1,100,10,0,x,0x00000300,x,x,8,11 22\n"
         "2,101,11,0,x,0x00000301,x,x,8,33 44\n"
         "3,102,12,0,x,0x00000302,x,x,8,55\n"
         "4,103,13,0,x,0x00000300,x,x,8,66\n",
         "1\t100\t10\t0\t0x00000300\t8\t1122\n1\n"
         "2\t101\t11\t0\t0x00000301\t8\t3344\n3\n"
         "3\t102\t12\t0\t0x00000302\t8\t55\n5\n"},
        {"two groups back to back",
         frame("1", ID0, "A1") + frame("2", ID1, "B2") + frame("3", ID2, "C3") + frame("4", ID0, "D4") +
             frame("5", ID1, "E5") + frame("6", ID2, "F6"),
         printed("1", ID0, "A1") + printed("2", ID1, "B2") + printed("3", ID2, "C3") + printed("4", ID0, "D4") +
             printed("5", ID1, "E5") + printed("6", ID2, "F6")},
        {"groups never overlap: a printed line does not start the next group",
         frame("1", ID0, "a") + frame("2", ID1, "b") + frame("3", ID2, "c") + frame("4", ID1, "d") +
             frame("5", ID2, "e") + frame("6", ID0, "f") + frame("7", ID1, "g") + frame("8", ID2, "h"),
         printed("1", ID0, "a") + printed("2", ID1, "b") + printed("3", ID2, "c") + printed("6", ID0, "f") +
             printed("7", ID1, "g") + printed("8", ID2, "h")},
        {"the window slides past a repeated first identifier",
         frame("1", ID0, "11") + frame("2", ID0, "22") + frame("3", ID1, "33") + frame("4", ID2, "44"),
         printed("2", ID0, "22") + printed("3", ID1, "33") + printed("4", ID2, "44")},
        {"identifiers in another order", frame("1", ID1, "11") + frame("2", ID0, "22") + frame("3", ID2, "33"), ""},
        {"upper-case identifier", frame("1", "0X00000300", "11") + frame("2", ID1, "22") + frame("3", ID2, "33"),
         ""},
        {"group ending on line 11 is printed",
         fillers(8) + frame("9", ID0, "99") + frame("10", ID1, "AA") + frame("11", ID2, "BB"),
         printed("9", ID0, "99") + printed("10", ID1, "AA") + printed("11", ID2, "BB")},
        {"group ending on line 12 is not",
         fillers(9) + frame("10", ID0, "99") + frame("11", ID1, "AA") + frame("12", ID2, "BB"), ""},
        {"a header line is an ordinary line",
         "mesid,systime,timelabel,canchanel,x,canid,x,x,len,data\n" + frame("1", ID0, "1") + frame("2", ID1, "2") +
             frame("3", ID2, "3"),
         printed("1", ID0, "1") + printed("2", ID1, "2") + printed("3", ID2, "3")},
        {"quoted identifier with an equals sign and blanks, x| data, CR line end",
         "1,2,3,4,5,  =\"0x00000300\"  ,6,7,8,x|01 02 03\r\n"
         "1,2,3,4,5,0x00000301,6,7,8,\"AB\"\r\n"
         "1,2,3,4,5,0x00000302,6,7,8,ab\r\n",
         "1\t2\t3\t4\t0x00000300\t8\t010203\n0\n"
         "1\t2\t3\t4\t0x00000301\t8\tAB\nA\n"
         "1\t2\t3\t4\t0x00000302\t8\tab\na\n"},
        {"cleaning steps run in their order",
         " x|=\"1 2\" ,\t=\"x|5\"\t,x|x|7,==\"\"q\"\",5,0x00000300,6,7,  ,\" \"\n"
         "a b,c\td,\"\",|x,5,0x00000301,6,7, 8 ,   \n"
         "1,2,3,4,5,0x00000302,6,7,8,9,10,11,\n",
         "12\tx|5\t7\tq\t0x00000300\t\t\n\0\n"s
         "ab\tc\td\t\t\t0x00000301\t8\t\n\0\n"s
         "1\t2\t3\t4\t0x00000302\t8\t9\n9\n"s},
        {"lone CR line ends, as old tools save logs",
         "1,100,10,0,x,0x00000300,x,x,8,11\r2,101,11,0,x,0x00000301,x,x,8,22\r"
         "3,102,12,0,x,0x00000302,x,x,8,33\r",
         "1\t100\t10\t0\t0x00000300\t8\t11\n1\n"
         "2\t101\t11\t0\t0x00000301\t8\t22\n2\n"
         "3\t102\t12\t0\t0x00000302\t8\t33\n3\n"},
        {"CR CR LF line ends, as a CRLF log saved again through a text mode",
         "1,100,10,0,x,0x00000300,x,x,8,11\r\r\n2,101,11,0,x,0x00000301,x,x,8,22\r\r\n"
         "3,102,12,0,x,0x00000302,x,x,8,33\r\r\n",
         "1\t100\t10\t0\t0x00000300\t8\t11\n1\n"
         "2\t101\t11\t0\t0x00000301\t8\t22\n2\n"
         "3\t102\t12\t0\t0x00000302\t8\t33\n3\n"},
        {"a CRLF in a lone-CR log is one line end",
         "h,1,2,3,4,0x1,6,7,8,9\rh2,1,2,3,4,0x1,6,7,8,9\r\n1,100,10,0,x,0x00000300,x,x,8,11\r"
         "2,101,11,0,x,0x00000301,x,x,8,22\r\n3,102,12,0,x,0x00000302,x,x,8,33\r",
         "1\t100\t10\t0\t0x00000300\t8\t11\n1\n"
         "2\t101\t11\t0\t0x00000301\t8\t22\n2\n"
         "3\t102\t12\t0\t0x00000302\t8\t33\n3\n"},
        {"a stray CR inside the first line's fields does not make CRs line ends",
         "0,10,2,3,a\rb,0x1,6,7,8,9\n1,100,10,0,x,0x00000300,x,x,8,11\n2,101,11,0,a\rb,0x00000301,x,x,8,22\n"
         "3,102,12,0,x,0x00000302,x,x,8,33\n",
         "1\t100\t10\t0\t0x00000300\t8\t11\n1\n"
         "2\t101\t11\t0\t0x00000301\t8\t22\n2\n"
         "3\t102\t12\t0\t0x00000302\t8\t33\n3\n"},
        {"an empty line of a lone-CR log is a line: it breaks the group",
         "1,100,10,0,x,0x00000300,x,x,8,11\r\r2,101,11,0,x,0x00000301,x,x,8,22\r"
         "3,102,12,0,x,0x00000302,x,x,8,33\r",
         ""},
        {"lone CR lines count toward the 11 read",
         [] {
             // This is the line-12 case with every LF turned into a lone CR; it must still print
             // nothing, so CR-ended lines count toward the eleven read.
             std::string lines = fillers(9) + frame("10", ID0, "99") + frame("11", ID1, "AA") + frame("12", ID2, "BB");
             std::replace(lines.begin(), lines.end(), '\n', '\r');
             return lines;
         }(),
         ""},
        {"empty data field prints the character with code 0",
         frame("1", ID0, "") + frame("2", ID1, "") + frame("3", ID2, ""),
         printed("1", ID0, "") + printed("2", ID1, "") + printed("3", ID2, "")},
        {"short and empty lines read their missing fields as empty",
         "\n"
         "m1,s1,t1,c1,x,0x00000300\n"
         "m2,s2,t2,c2,x,0x00000301,x,x,4\n"
         "m3,s3,t3,c3,x,0x00000302,x,x,4,\n"
         "\n",
         "m1\ts1\tt1\tc1\t0x00000300\t\t\n\0\n"s
         "m2\ts2\tt2\tc2\t0x00000301\t4\t\n\0\n"s
         "m3\ts3\tt3\tc3\t0x00000302\t4\t\n\0\n"s},
        {"empty file", ""s, ""},
    };
    // The exit status is checked in every case, so a clean exit is needed whether or not anything
    // is printed.
    for (const auto& c : cases) {
        const FilterRun run = runFilter(c.csv);
        EXPECT_TRUE(exitedWithZero(run.status)) << c.what << ": status " << run.status;
        EXPECT_EQ(run.output, c.expected) << c.what;
    }
}

TEST(FrameFilter, SurvivesRandomBytes)
{
    // Raw bytes, and CSV-like noise that reaches the printing path too.
    const std::string pieces[] = {",", ",", "\n", "\r\n", " ", "\"", "=", "x|", ID0, ID1, ID2, "01", ""};
    // The seeds are fixed so failures reproduce. Odd seeds give 2000 uniformly random bytes; even
    // seeds give 300 CSV-like pieces that can form matching groups.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        std::string csv;
        if (seed % 2) {
            std::uniform_int_distribution<int> byte(0, 255);
            for (int k = 0; k < 2000; ++k)
                csv += static_cast<char>(byte(random));
        } else {
            // The piece index is drawn over the whole array, and drawing the empty piece adds
            // nothing.
            std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
            for (int k = 0; k < 300; ++k)
                csv += pieces[piece(random)];
        }
        // Only the exit status is checked: any output is acceptable, but the program must finish
        // normally.
        const FilterRun run = runFilter(csv);
        EXPECT_TRUE(exitedWithZero(run.status)) << "seed " << seed << ": status " << run.status;
    }
}

TEST(FrameFilter, BlanksAreRemovedFromLongFields)
{
    // A field of 400,000 blanks between its characters: every blank goes,
    // however many there are.
    std::string spaced, joined;
    // spaced ends in two blanks, so trailing blanks must go as well as inner ones; joined holds
    // the 200,000 letters alone.
    for (int k = 0; k < 400000; ++k) {
        spaced += k % 2 ? "  " : "a";
        if (k % 2 == 0)
            joined += "a";
    }
    const FilterRun run =
        runFilter(frame("1", ID0, spaced) + frame("2", ID1, "b " + spaced) + frame("3", ID2, spaced + " c"));
    EXPECT_TRUE(exitedWithZero(run.status));
    EXPECT_EQ(run.output, printed("1", ID0, joined) + printed("2", ID1, "b" + joined) +
                              printed("3", ID2, joined + "c"));
}

TEST(FrameFilter, LongLinesTakeNoMoreMemoryThanTheirUsedFields)
{
#ifdef FRAME_FILTER_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit below";
#endif
    // 32 MiB of address space, the program's own included, is far less
    // than the 96 MiB field below.
    const std::string limit = "ulimit -v 32768 &&";
    const std::string longField(96u << 20, 'f');
    std::string group = frame("1", ID0, "11") + frame("2", ID1, "22") + frame("3", ID2, "33");
    // Inserted before the final newline, this adds an eleventh field to the third line only.
    group.insert(group.size() - 1, "," + longField);  // an eleventh field, never used
    // The limit is set in the same shell, so it binds the program started right after it.
    const FilterRun unused = runFilter(group, "", limit);
    EXPECT_TRUE(exitedWithZero(unused.status)) << "status " << unused.status << ": " << unused.errors;
    EXPECT_EQ(unused.output, printed("1", ID0, "11") + printed("2", ID1, "22") + printed("3", ID2, "33"));

    // A data field that does not fit is an error naming the log, not an abort.
    const FilterRun used = runFilter(frame("1", ID0, longField), "", limit);
    // Exit code 1 with a message, not a signal or abort, means the failed allocation for the used
    // data field is caught and reported.
    EXPECT_TRUE(WIFEXITED(used.status) && WEXITSTATUS(used.status) == 1) << "status " << used.status;
    EXPECT_NE(used.errors.find("a line of \"data.csv\" is too long to read"), std::string::npos) << used.errors;
}

TEST(FrameFilter, GroupsThatCannotBeWrittenAreAnError)
{
    const std::string group = frame("1", ID0, "11") + frame("2", ID1, "22") + frame("3", ID2, "33");
    // /dev/full fails every write, and >&- closes standard output outright; both must end with
    // status 1 and a "cannot write" message.
    for (const char* redirect : {">/dev/full", ">&-"}) {
        const FilterRun run = runFilter(group, redirect);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << redirect << ": status " << run.status;
        EXPECT_NE(run.errors.find("cannot write"), std::string::npos) << redirect << ": " << run.errors;
    }
    // Nothing to print: nothing lost, whatever the output.
    EXPECT_TRUE(exitedWithZero(runFilter(fillers(3), ">/dev/full").status));
}

TEST(FrameFilter, AnUnreadableLogIsAnErrorNamingTheFile)
{
    namespace fs = std::filesystem;
    // Each case leaves data.csv unopenable in a different way: absent, a directory, or a symlink
    // to a file that does not exist.
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir);
    } cases[] = {
        {"no data.csv", [](const std::string&) {}},
        {"data.csv is a directory", [](const std::string& dir) { fs::create_directory(dir + "/data.csv"); }},
        {"data.csv is a dangling link",
         [](const std::string& dir) { fs::create_symlink(dir + "/missing.csv", dir + "/data.csv"); }},
    };
    for (const auto& c : cases) {
        const FilterRun run = runFilterIn(c.prepare);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << c.what << ": status " << run.status;
        EXPECT_EQ(run.output, "") << c.what;
        // The message must name data.csv, and nothing may reach standard output before the
        // failure.
        EXPECT_NE(run.errors.find("data.csv"), std::string::npos) << c.what << ": " << run.errors;
    }
    // An empty log is readable: no groups, no message, success.
    const FilterRun empty = runFilter(""s);
    EXPECT_TRUE(exitedWithZero(empty.status));
    EXPECT_EQ(empty.output + empty.errors, "");
}
