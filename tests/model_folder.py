"""The model folder's file names, read from the library header that defines
them, so that the tests lay out a folder exactly as the programs load it."""

import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lpr", "include", "ModelFolder.h")


def file_names():
    """{constant name: file name}, e.g. {"DETECTOR_FILE": "cascade.xml", ...}."""
    with open(HEADER, encoding="utf-8") as f:
        names = dict(re.findall(r'^const char\* const (\w+) = "([^"]+)";$', f.read(), re.M))
    if len(names) != 9:
        raise RuntimeError("expected nine model file names in %s, found %d" % (HEADER, len(names)))
    return names
