// A folder of its own for a test, removed with everything in it at the end.
#ifndef TESTS_MONITOR_TEMPORARY_FOLDER_H
#define TESTS_MONITOR_TEMPORARY_FOLDER_H

#include <filesystem>
#include <string>

#include <stdlib.h>

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/lpr_monitor_test_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

#endif
