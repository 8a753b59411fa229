"""The model folder's file names for the tests, as the training code reads
them from the library header that defines them, so that the tests lay out a
folder exactly as the programs load it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "training"))
import library_facts  # noqa: E402


def file_names():
    """{constant name: file name}, e.g. {"DETECTOR_FILE": "cascade.xml", ...}."""
    return dict(library_facts.MODEL_FILES)
