"""The model folder's file names for the tests, as the training code reads
them from the library header that defines them, so that the tests lay out a
folder exactly as the programs load it."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "training"))
import library_facts  # noqa: E402


# The fixture of tests/fixtures/models that stands in for each model file.
_FIXTURES = {
    "DETECTOR_FILE": "cascade_never.xml",
    "TRIMMER_PROTOTXT": "trimmer_fixed.prototxt",
    "TRIMMER_CAFFEMODEL": "trimmer_fixed.caffemodel",
    "SEGMENTER_PROTOTXT": "segmentation.prototxt",
    "SEGMENTER_CAFFEMODEL": "segmentation.caffemodel",
    "CHARACTER_PROTOTXT": "characters.prototxt",
    "CHARACTER_CAFFEMODEL": "characters.caffemodel",
    "SEQUENCE_PROTOTXT": "sequence_colors.prototxt",
    "SEQUENCE_CAFFEMODEL": "sequence_colors.caffemodel",
}


def file_names():
    """{constant name: file name}, e.g. {"DETECTOR_FILE": "cascade.xml", ...}."""
    return dict(library_facts.MODEL_FILES)


def fixture_files():
    """{model file name: the fixture that stands in for it}, e.g.
    {"cascade.xml": "cascade_never.xml", ...}: a cascade that finds nothing
    and tiny networks of the right shapes."""
    names = file_names()
    return {names[constant]: fixture for constant, fixture in _FIXTURES.items()}
