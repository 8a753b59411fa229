// Whether the library may show its debug windows.
#ifndef PR_DEBUGWINDOWS_H
#define PR_DEBUGWINDOWS_H

namespace pr {

// The image library aborts the process when a window cannot be opened, and
// only the window system's own library can tell beforehand. The recognition
// library does not link it: a program that wants the debug windows passes a
// check that does (ui::displayAvailable). Without one, none is shown.
using WindowCheck = bool (*)();
void setDebugWindowCheck(WindowCheck check);

// True when a check was passed and says a window can be opened now.
bool debugWindowsAvailable();

}  // namespace pr

#endif
