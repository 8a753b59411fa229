// What the window's keys mean. The window library returns a character's
// code, with modifier bits above 0xFFFF from some back-ends, and X key
// symbols (0xFF00 and up) for the keys that are no characters.
#include "monitorWindow.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowKeys, OnlyTheCharactersPAndQAct)
{
    struct Case {
        int key;
        KeyAction action;
        const char* why;
    } cases[] = {
        {-1, KeyAction::None, "no key within the wait"},
        {'p', KeyAction::Pause, "p pauses"},
        {'P', KeyAction::Pause, "so does P"},
        {'q', KeyAction::Quit, "q quits"},
        {'Q', KeyAction::None, "Q is not q"},
        {' ', KeyAction::None, "any other character does nothing (it resumes a pause elsewhere)"},
        {0x10000 | 'p', KeyAction::Pause, "p with a modifier bit above the code"},
        {0xFF50, KeyAction::None, "Home, whose low byte is 'P'"},
        {0xFF71, KeyAction::None, "a key symbol whose low byte is 'q'"},
        {0x10000 | 0xFF50, KeyAction::None, "Home with a modifier bit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyAction(c.key), c.action) << c.why;
}

}  // namespace
