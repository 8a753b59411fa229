// The fixed numbers of the recognition pipeline, the one place they are
// written: detection's search window, the trim margins of both reading
// methods and the size every plate is read at.
#ifndef PR_PIPELINENUMBERS_H
#define PR_PIPELINENUMBERS_H

namespace pr {

// The training scripts and tests read these lines to cut plates as the
// pipeline does: keep one constant per line.

// Width range of detection's search window, in frame pixels; the window is
// a quarter as high as it is wide.
const int DETECTION_MIN_WIDTH = 36;
const int DETECTION_MAX_WIDTH = 700;
const int DETECTION_WINDOW_ASPECT = 4;

// Margins, in pixels of the detection crop, added to the trimmer's left and
// right edges: segmentation-free reading, then segmentation-based reading.
const int FREE_TRIM_LEFT = 4;
const int FREE_TRIM_RIGHT = 7;
const int BASED_TRIM_LEFT = 2;
const int BASED_TRIM_RIGHT = 4;

// Every trimmed plate is resized to this before it is read.
const int PLATE_WIDTH = 140;
const int PLATE_HEIGHT = 36;

}  // namespace pr

#endif
