#include "frameStep.h"

#include "fontCoverage.h"
#include "overlay.h"
#include "reader.h"
#include "runSummary.h"
#include "stopSignal.h"
#include "whitelist.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <iostream>
#include <string>

namespace {

// The web page's figures are brought up to date this often at most.
const std::chrono::milliseconds STATUS_EVERY{250};

double millisecondsSince(MonitorClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(MonitorClock::now() - start).count();
}

// Every fixed text the overlay draws, for the font check.
std::vector<std::string> overlayTexts()
{
    std::vector<std::string> texts = {CAPTION_LIVE, CAPTION_SITE, CAPTION_OTHER};
    if (info.size() > 1) {
        texts.insert(texts.end(), info[0].begin(), info[0].end());
        texts.insert(texts.end(), info[1].begin(), info[1].end());
    }
    return texts;
}

// The overlay's renderer at its size, after a check that the font holds
// every fixed text.
std::unique_ptr<CvxText> overlayFont(const std::string& fontPath)
{
    std::unique_ptr<CvxText> text(new CvxText(fontPath.c_str()));
    cv::Scalar size1(18, 0.1, 0.2, 0);
    text->setFont(nullptr, &size1, nullptr, nullptr);
    warnAboutMissingGlyphs(fontPath, overlayTexts(), std::cerr);
    return text;
}

std::unique_ptr<EventLog> openEvents(const std::string& eventsPath)
{
    if (eventsPath.empty())
        return nullptr;
    return std::unique_ptr<EventLog>(new EventLog(eventsPath, std::cerr, stopSignalled));
}

std::unique_ptr<WebServer> startWebServer(const MonitorSettings& settings)
{
    if (!settings.http.enabled())
        return nullptr;
    return std::unique_ptr<WebServer>(new WebServer(settings.http, settings.passages.journalPath, std::cerr));
}

// When a frame was seen, for telling passages apart: a recording's own clock
// (its frame number over its rate), so that a recording gives the same
// passages however fast it is recognised; a live frame's arrival.
MonitorClock::time_point frameTime(const VideoSource& source, const CapturedFrame& captured)
{
    if (source.isLive())
        return captured.arrival;
    const double seconds = captured.number / usableFrameRate(readerSignals.framesPerSecond);
    return MonitorClock::time_point(std::chrono::duration_cast<MonitorClock::duration>(
        std::chrono::duration<double>(seconds)));
}

}  // namespace

std::vector<pr::PlateInfo> recognizeFrame(pr::PipelinePR& prc, const cv::Mat& frame, long frameNumber,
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

cv::Mat colourFrame(const cv::Mat& frame)
{
    if (frame.empty() || frame.type() == CV_8UC3)
        return frame;
    cv::Mat eightBit;
    const double scale = frame.depth() == CV_16U ? 1.0 / 256 : frame.depth() == CV_16S ? 1.0 / 128
                         : frame.depth() == CV_32F || frame.depth() == CV_64F ? 255.0 : 1.0;
    frame.convertTo(eightBit, CV_8U, scale);
    cv::Mat colour;
    if (eightBit.channels() == 3)
        colour = eightBit;
    else if (eightBit.channels() == 4)
        cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR);
    else {
        cv::Mat grey;
        cv::extractChannel(eightBit, grey, 0);
        cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    }
    return colour;
}

FrameStep::FrameStep(const MonitorSettings& settings, const VideoSource& source)
    : source(source),
      prc(settings.modelDirectory),
      text(overlayFont(settings.fontPath)),
      events(openEvents(settings.eventsPath)),
      passages(settings.passages, settings.videoPath, std::cerr),
      web(startWebServer(settings)),
      tracker(info, std::cout),
      lostOutput(std::cout, std::cerr),
      video(annotatedVideoPath(settings), std::cerr)
{
    tracker.onConfirmed = [this](const std::string& plate, int k, int votes) {
        passages.confirmed(plate, k >= 0, k >= 0 ? info[1][k] : std::string(), votes, frameNumber, seen);
    };
    start = MonitorClock::now();
    nextStatus = start;
}

double FrameStep::secondsSinceStart() const
{
    return millisecondsSince(start) / 1000.0;
}

void FrameStep::process(CapturedFrame& captured)
{
    framesDone++;
    frameNumber = captured.number;
    seen = frameTime(source, captured);
    captured.image = colourFrame(captured.image);
    cv::Mat& frame = captured.image;

    const MonitorClock::time_point recognitionStart = MonitorClock::now();
    const std::vector<pr::PlateInfo> res = recognizeFrame(prc, frame, captured.number, std::cerr);
    recognition.add(millisecondsSince(recognitionStart));
    lags.add(millisecondsSince(captured.arrival));
    const std::vector<LprResult> readings = tracker.track(res);
    lostOutput.check();
    drawOverlay(frame, *text, readings, tracker, info);
    recordPassages(frame, res);
    video.write(frame, readerSignals.framesPerSecond);
    if (web)
        updateWebPage(frame);
}

void FrameStep::recordPassages(const cv::Mat& annotated, const std::vector<pr::PlateInfo>& res)
{
    for (const Passage& passage : passages.record(annotated, res)) {
        if (events)
            events->confirmed(passage.plate, passage.site, passage.description, passage.frame,
                              std::chrono::system_clock::time_point(std::chrono::milliseconds(passage.timeMs)));
    }
}

void FrameStep::updateWebPage(const cv::Mat& annotated)
{
    web->status().frameSeen();
    web->frames().offer(annotated);
    if (MonitorClock::now() >= nextStatus) {
        web->status().publish(summarySoFar(secondsSinceStart()), recentLagMs());
        nextStatus = MonitorClock::now() + STATUS_EVERY;
    }
}

MonitorSummary FrameStep::summarySoFar(double seconds) const
{
    MonitorSummary summary = summariseRun(framesDone, seconds, readerSignals, lags, recognition,
                                          tracker, passages.figures());
    if (events)
        summary.eventsUndelivered = events->undeliveredSoFar();
    return summary;
}

MonitorSummary FrameStep::finish(bool recordingEnded, int stopSignal, double runSeconds)
{
    // The vehicle still in view is confirmed as a different vehicle's
    // arrival would; only q leaves it unconfirmed.
    if (recordingEnded || stopSignal || passages.journalMoved())
        tracker.finish();
    recordPassages(cv::Mat(), {});
    // The events are closed first: whether the passages the journal lost
    // are in them is known only once every event is delivered or given up.
    const long eventsUndelivered = events ? events->close() : 0;
    passages.finish(events != nullptr && eventsUndelivered == 0);
    MonitorSummary summary = summarySoFar(runSeconds);
    summary.recordingEnded = recordingEnded;
    summary.stopSignal = stopSignal;
    summary.eventsUndelivered = eventsUndelivered;
    summary.outputPath = video.written();
    summary.outputCut = video.cutShort();
    tracker.clear();
    return summary;
}
