// A fixture with a fresh folder under /tmp, removed after each test.
#ifndef TESTS_MONITOR_TEMPORARYDIRECTORY_H
#define TESTS_MONITOR_TEMPORARYDIRECTORY_H

#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <string>

class TemporaryDirectory : public ::testing::Test {
protected:
    TemporaryFolder folder;
    const std::string dir = folder.path;
};

#endif
