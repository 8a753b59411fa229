#include "display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace ui {
namespace {

// $DISPLAY opened, or nullptr when it is unset or cannot be opened.
Display* openDisplay()
{
    const char* name = std::getenv("DISPLAY");
    return name && *name ? XOpenDisplay(name) : nullptr;
}

}  // namespace

bool displayAvailable()
{
    // Qt draws offscreen without any display.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && std::string(platform) == "offscreen")
        return true;
    Display* display = openDisplay();
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

bool screenSize(int& width, int& height)
{
    Display* display = openDisplay();
    if (!display)
        return false;
    const int screen = DefaultScreen(display);
    width = DisplayWidth(display, screen);
    height = DisplayHeight(display, screen);
    XCloseDisplay(display);
    return true;
}

}  // namespace ui
