#include "overlay.h"

#include <opencv2/imgproc.hpp>

#include <clocale>
#include <locale.h>
#include <map>
#include <mutex>
#include <string>
#include <cstdlib>

const char* const CAPTION_LIVE = "实时检测结果";
const char* const CAPTION_SITE = "本园区车辆";
const char* const CAPTION_OTHER = "非本园区车辆";

namespace {

const cv::Scalar CYAN(255, 255, 0, 0);
const cv::Scalar RED(0, 0, 255, 0);
// Confirmed lists show at most this many of their newest entries.
const size_t LIST_ROWS = 5;

// Rows to show of a confirmed list: all of up to five, else the last five.
size_t firstShown(size_t count)
{
    return count > LIST_ROWS ? count - LIST_ROWS : 0;
}

// The character-type locales made for the conversions, one per name,
// released when the program ends.
class CharacterLocales {
public:
    ~CharacterLocales()
    {
        for (const auto& entry : made) {
            if (entry.second != static_cast<locale_t>(0))
                freelocale(entry.second);
        }
    }

    // The locale named name, or "C.UTF-8" when it is not installed (the
    // texts would not convert and the overlay would silently vanish; any
    // UTF-8 locale reads them).
    locale_t get(const char* name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = made.find(name);
        if (found != made.end())
            return found->second;
        locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
        if (locale == static_cast<locale_t>(0))
            locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        made[name] = locale;
        return locale;
    }

private:
    std::mutex mutex;
    std::map<std::string, locale_t> made;
};

locale_t characterLocale(const char* name)
{
    static CharacterLocales locales;
    return locales.get(name);
}

// Uses locale in the calling thread while it lives.
class ThreadLocale {
public:
    explicit ThreadLocale(locale_t locale)
        : previous(locale == static_cast<locale_t>(0) ? static_cast<locale_t>(0) : uselocale(locale))
    {
    }
    ~ThreadLocale()
    {
        if (previous != static_cast<locale_t>(0))
            uselocale(previous);
    }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    locale_t previous;
};

}  // namespace

int ToWchar(const char* src, wchar_t*& dest, const char* locale)
{
    if (src == nullptr) {
        dest = nullptr;
        return 0;
    }
    // The conversion runs in a locale of this thread's own: setlocale would
    // change the whole process under the reader thread's feet.
    const ThreadLocale inLocale(characterLocale(locale));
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

void drawOverlay(cv::Mat& frame, CvxText& text, const std::vector<LprResult>& readings,
                 const PlateTracker& tracker, const std::vector<std::vector<std::string>>& info)
{
    const int width = frame.cols;
    const int height = frame.rows;
    const int listX = static_cast<int>(0.5 * width);

    int lpnum = 0;
    for (const LprResult& reading : readings) {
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
