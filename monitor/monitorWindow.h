// The window "LPR_Result" and its keys: q quits, p or P pauses until any key.
#ifndef MONITOR_MONITORWINDOW_H
#define MONITOR_MONITORWINDOW_H

#include <opencv2/core.hpp>

#include <functional>

enum class KeyAction { None, Quit, Pause };

// What a key code from cv::waitKey asks for (-1: no key).
KeyAction keyAction(int key);

// The window size for a frame: the frame's own size, scaled down keeping its
// proportions only when it is larger than the screen. An empty screen size
// means unknown: the frame's size.
cv::Size fittedWindowSize(cv::Size frame, cv::Size screen);

// The size of the X screen named by $DISPLAY; empty when there is none.
cv::Size screenSize();

class MonitorWindow {
public:
    MonitorWindow() = default;
    ~MonitorWindow();
    MonitorWindow(const MonitorWindow&) = delete;
    MonitorWindow& operator=(const MonitorWindow&) = delete;

    // Shows frame; the first call opens the window at fittedWindowSize.
    void show(const cv::Mat& frame);

    // Polls the keys once. A key pressed while the frame was recognised is
    // still waiting here, so none is lost.
    KeyAction pollKeys();

    // Blocks until any key, the window is closed, or stop returns true.
    void waitWhilePaused(const std::function<bool()>& stop);

private:
    bool opened = false;
};

#endif
