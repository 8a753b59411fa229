// Kept apart: Xlib's macros (None, Status, ...) clash with ordinary names.
#include "monitorWindow.h"

#include <X11/Xlib.h>

#include <cstdlib>

cv::Size screenSize()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return cv::Size();
    Display* display = XOpenDisplay(name);
    if (!display)
        return cv::Size();
    const int screen = DefaultScreen(display);
    const cv::Size size(DisplayWidth(display, screen), DisplayHeight(display, screen));
    XCloseDisplay(display);
    return size;
}
