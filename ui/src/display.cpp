#include "display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace ui {

bool displayAvailable()
{
    // Qt draws offscreen without any display.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform) == "offscreen")
        return true;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace ui
