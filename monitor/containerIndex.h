// Whether a recording's frame count can be trusted.
#ifndef MONITOR_CONTAINERINDEX_H
#define MONITOR_CONTAINERINDEX_H

#include <string>

// Whether the recording's container lists its frames one by one (AVI's
// index, an unfragmented MP4's sample table), so that the image library's
// frame count is exact. For the others (Matroska, MPEG-TS, fragmented MP4,
// ...) the count is estimated from the container's duration, which an audio
// track running past the video stretches: a complete file would seem to end
// early. Told by the file's contents, not its name: a recording may be named
// anything.
bool containerCountsFrames(const std::string& path);

// The image library's frame count for the recording when it can be trusted:
// the container counts its frames and the file is large enough to hold that
// many (each frame takes at least 8 bytes of it; a damaged header may list
// billions, which would have the reader try to read them for hours).
// Otherwise 0, an unknown count.
long trustedFrameCount(const std::string& path, double reported);

#endif
