// Paths of the tiny hand-weighted fixture models (tests/fixtures/models).
#ifndef LPR_TESTS_FIXTURES_H
#define LPR_TESTS_FIXTURES_H

#include <string>

inline std::string fixture(const std::string& name)
{
    return std::string(LPR_FIXTURES) + "/" + name;
}

#endif
