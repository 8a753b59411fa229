#include "monitorWindow.h"

#include "display.h"

#include <opencv2/highgui.hpp>

#include <algorithm>
#include <cmath>

namespace {

const char* const WINDOW_NAME = "LPR_Result";

}  // namespace

KeyAction keyAction(int key)
{
    if (key < 0)
        return KeyAction::None;
    // The window library may add modifier bits above the character code,
    // and gives X key symbols (Home is 0xFF50) for keys that are no
    // characters: only the low 16 bits are the key, and only codes below
    // 0x100 are characters.
    const int code = key & 0xFFFF;
    if (code > 0xFF)
        return KeyAction::None;
    switch (code) {
    case 'q':
        return KeyAction::Quit;
    // Shift+P arrives as 'p' from Qt, so both mean pause.
    case 'p':
    case 'P':
        return KeyAction::Pause;
    default:
        return KeyAction::None;
    }
}

cv::Size fittedWindowSize(cv::Size frame, cv::Size screen)
{
    if (screen.width <= 0 || screen.height <= 0 || (frame.width <= screen.width && frame.height <= screen.height))
        return frame;
    const double scale = std::min(static_cast<double>(screen.width) / frame.width,
                                  static_cast<double>(screen.height) / frame.height);
    return cv::Size(std::max(1, static_cast<int>(std::floor(frame.width * scale))),
                    std::max(1, static_cast<int>(std::floor(frame.height * scale))));
}

cv::Size screenSize()
{
    int width = 0, height = 0;
    return ui::screenSize(width, height) ? cv::Size(width, height) : cv::Size();
}

MonitorWindow::~MonitorWindow()
{
    if (opened)
        cv::destroyAllWindows();
}

void MonitorWindow::show(const cv::Mat& frame)
{
    if (!opened) {
        // Without a window manager the window library opens a small window
        // and shrinks the frame into it.
        cv::namedWindow(WINDOW_NAME, cv::WINDOW_NORMAL);
        const cv::Size size = fittedWindowSize(frame.size(), screenSize());
        cv::resizeWindow(WINDOW_NAME, size.width, size.height);
        opened = true;
    }
    cv::imshow(WINDOW_NAME, frame);
}

KeyAction MonitorWindow::pollKeys()
{
    return keyAction(cv::waitKeyEx(1));
}

void MonitorWindow::waitWhilePaused(const std::function<bool()>& stop)
{
    while (!stop()) {
        if (cv::waitKeyEx(50) >= 0)
            return;
        // Closed while paused, it leaves no key to resume with: the run
        // resumes, and the next frame opens the window again.
        if (cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_VISIBLE) < 1)
            return;
    }
}
