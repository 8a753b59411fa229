/*
 * Debug windows count as available only once a check function is set and it returns true.
 */
#include "DebugWindows.h"

#include <atomic>

namespace pr {

namespace {

std::atomic<WindowCheck> windowCheck{nullptr};

}  // namespace

void setDebugWindowCheck(WindowCheck check)
{
    windowCheck.store(check);
}

bool debugWindowsAvailable()
{
    const WindowCheck check = windowCheck.load();
    return check != nullptr && check();
}

}  // namespace pr
