// Whether a window can be shown at all.
#ifndef UI_DISPLAY_H
#define UI_DISPLAY_H

namespace ui {

// True when a window can be opened on $DISPLAY. The image library's window
// calls abort the process without a display, so every debug window and the
// monitor's window are made only after this says yes.
bool displayAvailable();

// The size of $DISPLAY's default screen in pixels; false, leaving width and
// height as they are, when there is no display.
bool screenSize(int& width, int& height);

}  // namespace ui

#endif
