#include "mainLoop.h"

#include "Pipeline.h"
#include "reader.h"
#include "whitelist.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

const char* const WINDOW_NAME = "LPR_Result";
const char* const CAPTION_LIVE = "实时检测结果";
const char* const CAPTION_SITE = "本园区车辆";
const char* const CAPTION_OTHER = "非本园区车辆";
const cv::Scalar CYAN(255, 255, 0, 0);
const cv::Scalar RED(0, 0, 255, 0);
// Confirmed lists show at most this many of their newest entries.
const size_t LIST_ROWS = 5;
// Progress on standard error every this many frames, when headless.
const int PROGRESS_EVERY = 25;
// Frame rate of the annotated video when the recording does not give one.
const double DEFAULT_FPS = 25.0;

using Clock = std::chrono::steady_clock;

// Starts the reader thread and, however the main loop ends, stops it and
// waits for it, so that the process ends with one thread.
class ReaderThread {
public:
    explicit ReaderThread(const std::string& path)
    {
        recordingPath = path;
        readerSignals.openFailed = false;
        readerSignals.stopRequested = false;
        readthread.reset(new std::thread(ReadFunc, 1));
    }
    ~ReaderThread()
    {
        readerSignals.stopRequested = true;
        imageBuufer->clear();
        readthread->join();
        imageBuufer->clear();
    }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

private:
    std::unique_ptr<std::thread> readthread;
};

// Releases a wide string made by ToWchar when it leaves scope.
struct WideText {
    wchar_t* text = nullptr;
    WideText() = default;
    explicit WideText(const std::string& utf8) { ToWchar(utf8.c_str(), text); }
    ~WideText() { delete[] text; }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;
};

// Rows to show of a confirmed list: all of up to five, else the last five.
size_t firstShown(size_t count)
{
    return count > LIST_ROWS ? count - LIST_ROWS : 0;
}

}  // namespace

int ToWchar(const char* src, wchar_t*& dest, const char* locale)
{
    if (src == nullptr) {
        dest = nullptr;
        return 0;
    }
    // Without the named locale the texts would not convert and the overlay
    // would silently vanish; any UTF-8 locale reads them.
    if (setlocale(LC_CTYPE, locale) == nullptr)
        setlocale(LC_CTYPE, "C.UTF-8");
    const size_t length = mbstowcs(nullptr, src, 0);
    if (length == static_cast<size_t>(-1)) {
        dest = nullptr;
        return -1;
    }
    const size_t w_size = length + 1;
    dest = new wchar_t[w_size];
    const size_t ret = mbstowcs(dest, src, w_size);
    dest[w_size - 1] = L'\0';
    if (ret == 0 || ret == static_cast<size_t>(-1))
        return -1;
    return 0;
}

bool drawUtf8(CvxText& text, cv::Mat& image, const std::string& utf8, cv::Point pos, cv::Scalar color)
{
    WideText wide(utf8);
    return wide.text != nullptr && text.putText(image, wide.text, pos, color) >= 0;
}

void drawOverlay(cv::Mat& frame, CvxText& text, const std::vector<FrameReading>& readings,
                 const PlateTracker& tracker, const std::vector<std::vector<std::string>>& info)
{
    const int width = frame.cols;
    const int height = frame.rows;
    const int listX = static_cast<int>(0.5 * width);

    int lpnum = 0;
    for (const FrameReading& reading : readings) {
        const bool site = reading.whitelistIndex >= 0;
        const cv::Scalar color = site ? CYAN : RED;
        const int y = 100 + 50 * lpnum;
        drawUtf8(text, frame, reading.name, cv::Point(20, y), color);
        drawUtf8(text, frame, site ? info[1][reading.whitelistIndex] : std::string(CAPTION_OTHER), cv::Point(150, y),
                 color);
        const cv::Rect& r = reading.region;
        cv::rectangle(frame, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), color, 2, 8, 0);
        lpnum++;
    }

    const size_t siteCount = tracker.lpnamecount.size();
    for (size_t n = firstShown(siteCount), row = 0; n < siteCount; n++, row++) {
        const int y = 100 + 50 * static_cast<int>(row);
        drawUtf8(text, frame, tracker.lpnamecount[n], cv::Point(listX, y), CYAN);
        drawUtf8(text, frame, tracker.idcount[n], cv::Point(static_cast<int>(0.5 * width + 150), y), CYAN);
    }
    const size_t otherCount = tracker.nonparklpcount.size();
    for (size_t n = firstShown(otherCount), row = 0; n < otherCount; n++, row++) {
        const int y = static_cast<int>(50 * static_cast<double>(row) + 0.5 * height + 50);
        drawUtf8(text, frame, tracker.nonparklpcount[n], cv::Point(listX, y), CYAN);
    }

    drawUtf8(text, frame, CAPTION_LIVE, cv::Point(20, 50), CYAN);
    drawUtf8(text, frame, CAPTION_SITE, cv::Point(listX, 50), CYAN);
    drawUtf8(text, frame, CAPTION_OTHER, cv::Point(listX, static_cast<int>(0.5 * height)), CYAN);
}

std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, int frameNumber,
                                          std::ostream& errors)
{
    try {
        return prc.RunPiplineAsImage(frame, pr::SEGMENTATION_FREE_METHOD);
    } catch (const cv::Exception& e) {
        // One bad frame does not end the watch: it is shown without readings.
        errors << "lpr_monitor: frame " << frameNumber << ": recognition failed: " << e.err << " (in " << e.func
               << ")\n";
        return {};
    }
}

MonitorSummary TEST_CAM(const MonitorSettings& settings)
{
    ReaderThread reader(settings.videoPath);

    cv::Mat frame;
    pr::PipelinePR prc(settings.modelDirectory);
    CvxText text(settings.fontPath.c_str());
    cv::Scalar size1(18, 0.1, 0.2, 0);
    text.setFont(nullptr, &size1, nullptr, nullptr);

    PlateTracker tracker(info, std::cout);
    const bool window = !settings.headless;
    MonitorSummary summary;
    summary.outputPath = settings.outputPath.empty() && settings.headless ? "lpr_result.avi" : settings.outputPath;
    cv::VideoWriter writer;

    const Clock::time_point start = Clock::now();
    auto elapsed = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    bool quit = false;
    while (!quit) {
        if (!imageBuufer->consumeFor(frame, std::chrono::milliseconds(window ? 1 : 50))) {
            // Nothing decoded yet: keep the window and its keys alive.
            if (window && cv::waitKey(1) == 'q')
                quit = true;
            continue;
        }
        if (frame.empty()) {
            if (readerSignals.openFailed)
                throw std::runtime_error("cannot open the recording " + settings.videoPath);
            summary.recordingEnded = true;
            break;
        }
        summary.frames++;

        const std::vector<pr::PlateInfo> res = recognizeFrame(prc, frame, summary.frames, std::cerr);
        const std::vector<FrameReading> readings = tracker.track(res);
        drawOverlay(frame, text, readings, tracker, info);

        if (!summary.outputPath.empty()) {
            if (!writer.isOpened()) {
                const double fps = readerSignals.framesPerSecond;
                writer.open(summary.outputPath, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                            std::isfinite(fps) && fps > 0 ? fps : DEFAULT_FPS, frame.size());
                if (!writer.isOpened())
                    throw std::runtime_error("cannot write the annotated video " + summary.outputPath);
            }
            writer.write(frame);
        }

        if (window) {
            cv::namedWindow(WINDOW_NAME, cv::WINDOW_NORMAL);
            cv::imshow(WINDOW_NAME, frame);
            if (cv::waitKey(1) == 'q') {
                quit = true;
            } else if (cv::waitKey(1) == 'P') {
                cv::waitKey(0);
            }
        } else if (summary.frames % PROGRESS_EVERY == 0) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f", summary.frames / elapsed());
            std::cerr << "lpr_monitor: frame " << summary.frames << ", " << rate << " fps\n";
        }
    }

    if (summary.recordingEnded)
        tracker.finish();
    summary.seconds = elapsed();
    summary.sitePlates = tracker.lpnamecount;
    summary.siteDescriptions = tracker.idcount;
    summary.otherPlates = tracker.nonparklpcount;
    tracker.clear();
    if (window)
        cv::destroyAllWindows();
    return summary;
}
