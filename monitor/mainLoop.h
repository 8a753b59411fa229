// The monitor's main loop: frames from the reader through recognition and
// tracking onto the screen (or into a video when there is no screen).
#ifndef MONITOR_MAINLOOP_H
#define MONITOR_MAINLOOP_H

#include "monitorSettings.h"
#include "monitorTypes.h"

// Runs the monitor until a recording ends, q is pressed or SIGINT or
// SIGTERM arrives (see stopSignal.h). Throws cv::Exception or
// std::runtime_error, naming the file, when a model, the font, the
// recording, the events file or the output cannot be opened, or the web
// page's address cannot be bound.
MonitorSummary TEST_CAM(const MonitorSettings& settings);

#endif
