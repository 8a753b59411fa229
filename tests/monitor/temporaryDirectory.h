// A fixture with a fresh directory under /tmp, removed after each test.
#ifndef TESTS_MONITOR_TEMPORARYDIRECTORY_H
#define TESTS_MONITOR_TEMPORARYDIRECTORY_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

class TemporaryDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/monitor_test_XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
};

#endif
