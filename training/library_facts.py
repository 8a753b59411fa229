"""What the recognition library fixes and training must match, read from the
library's headers so that the two can never disagree:

- the model folder's file names (lpr/include/ModelFolder.h), and
- the pipeline's fixed numbers (lpr/include/PipelineNumbers.h): detection's
  search window, the trim margins of both reading methods and the plate size.

    library_facts.model_stem(folder, "TRIMMER")   # folder/HorizonalFinemapping
    library_facts.FREE_MARGINS                    # (4, 7)
"""

import os
import re

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL_DIR = os.path.join(REPO_DIR, "model")
_INCLUDE = os.path.join(REPO_DIR, "lpr", "include")


def _read(header, pattern, expected):
    path = os.path.join(_INCLUDE, header)
    with open(path, encoding="utf-8") as f:
        found = dict(re.findall(pattern, f.read(), re.M))
    if len(found) != expected:
        raise RuntimeError("library_facts: expected %d constants in %s, found %d" % (expected, path, len(found)))
    return found


# {constant name: file name}, e.g. {"DETECTOR_FILE": "cascade.xml", ...}
MODEL_FILES = _read("ModelFolder.h", r'^const char\* const (\w+) = "([^"]+)";$', 9)
_NUMBERS = {k: int(v) for k, v in _read("PipelineNumbers.h", r"^const int (\w+) = (-?\d+);$", 9).items()}


def model_stem(folder, stage):
    """The path, without extension, of a network's Caffe pair in a model
    folder; stage is "TRIMMER", "SEGMENTER", "CHARACTER" or "SEQUENCE"."""
    prototxt, caffemodel = MODEL_FILES[stage + "_PROTOTXT"], MODEL_FILES[stage + "_CAFFEMODEL"]
    stem = os.path.splitext(prototxt)[0]
    if os.path.splitext(caffemodel)[0] != stem:
        raise RuntimeError("library_facts: %s and %s do not share a stem" % (prototxt, caffemodel))
    return os.path.join(folder, stem)


def detector_file(folder):
    return os.path.join(folder, MODEL_FILES["DETECTOR_FILE"])


def _window(width):
    return (width, width // _NUMBERS["DETECTION_WINDOW_ASPECT"])


# Smallest and largest search window (w, h) detection passes to the cascade.
DETECTION_MIN_SIZE = _window(_NUMBERS["DETECTION_MIN_WIDTH"])
DETECTION_MAX_SIZE = _window(_NUMBERS["DETECTION_MAX_WIDTH"])
# (left, right) trim margins in pixels of the detection crop.
FREE_MARGINS = (_NUMBERS["FREE_TRIM_LEFT"], _NUMBERS["FREE_TRIM_RIGHT"])
BASED_MARGINS = (_NUMBERS["BASED_TRIM_LEFT"], _NUMBERS["BASED_TRIM_RIGHT"])
# (w, h) every trimmed plate is resized to before it is read.
PLATE_SIZE = (_NUMBERS["PLATE_WIDTH"], _NUMBERS["PLATE_HEIGHT"])
