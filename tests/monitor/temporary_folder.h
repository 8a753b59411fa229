// A folder of its own for a test, removed with everything in it at the end.
#ifndef TESTS_MONITOR_TEMPORARY_FOLDER_H
#define TESTS_MONITOR_TEMPORARY_FOLDER_H

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

class TemporaryFolder {
public:
    TemporaryFolder()
    {
        char pattern[] = "/tmp/lpr_monitor_test_XXXXXX";
        if (!mkdtemp(pattern))
            throw std::system_error(errno, std::generic_category(), "cannot make a folder under /tmp");
        path = pattern;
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
