"""Inputs exactly as the library builds them: the networks' input blobs, the
class indices of plate texts, and the real scenes' plates cut and trimmed as
the pipeline cuts them."""

import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_facts  # noqa: E402
import plates  # noqa: E402
import realdata  # noqa: E402
from cascade import geometry  # noqa: E402
from synthetic import detector_error  # noqa: E402

BLANK = plates.TABLE_RANGES["BLANK_CLASS"]          # the sequence network's "no character" class
CLASS_OF = {c: i for i, c in enumerate(plates.CH_PLATE_CODE)}

PLATE_SIZE = library_facts.PLATE_SIZE   # every trimmed plate is resized to this (w, h)
SEQUENCE_INPUT = (40, 160)    # blob size of the sequence network (w, h), plate transposed
TRIMMER_INPUT = (66, 16)      # blob size of the trimmer (w, h)


def sequence_blob(plate_bgr):
    """3 x 160 x 40 float32 input of the sequence network for a plate image
    of any size: resize to 140 x 36, transpose, blob with R/B swap and
    centre crop, scale 1/255."""
    plate = cv2.resize(plate_bgr, PLATE_SIZE, interpolation=cv2.INTER_LINEAR)
    transposed = np.ascontiguousarray(plate.transpose(1, 0, 2))
    blob = cv2.dnn.blobFromImage(transposed, 1.0 / 255, SEQUENCE_INPUT, (0, 0, 0), True, True)
    return blob[0]


def trimmer_blob(crop_bgr):
    """3 x 16 x 66 float32 input of the trimmer: no swap, centre crop."""
    blob = cv2.dnn.blobFromImage(crop_bgr, 1.0 / 255, TRIMMER_INPUT, (0, 0, 0), False, True)
    return blob[0]


def encode(text):
    return [CLASS_OF[c] for c in text]


def best_path_text(scores):
    """The text of the best path through T x C step scores: the best class
    of each step, runs counted once, blanks dropped (the library's decoding
    without its first-two rule)."""
    out, prev = [], None
    for c in np.asarray(scores).argmax(1).tolist():
        if c != BLANK and c != prev:
            out.append(plates.CH_PLATE_CODE[c])
        prev = c
    return "".join(out)


# Edge products are clamped to this many pixels either way before they are
# truncated, as FineMapping's trimmedColumns does.
EDGE_COLUMN_LIMIT = 2.0 ** 31


def trim_columns(left, right, cols, margins=library_facts.FREE_MARGINS):
    """The library's trimmedColumns: the columns (front, back) a crop cols
    wide keeps for edge fractions left and right: each edge times the width
    in single precision, clamped, truncated, widened by the (left, right)
    margins, clamped to the crop. None where the library keeps the whole
    crop: an edge that is not a number, or no column left."""
    with np.errstate(over="ignore", invalid="ignore"):
        products = [np.float32(e) * np.float32(cols) for e in (left, right)]
    if any(np.isnan(p) for p in products):
        return None
    front, back = (int(min(max(float(p), -EDGE_COLUMN_LIMIT), EDGE_COLUMN_LIMIT)) for p in products)
    front = max(front - margins[0], 0)
    back = min(back + margins[1], cols - 1)
    return (front, back) if front < back else None


def trim_like_library(trimmer, crop, left_padding=library_facts.FREE_MARGINS[0],
                      right_padding=library_facts.FREE_MARGINS[1]):
    """FineMappingHorizon with a cv2.dnn trimmer: the network's two edges,
    the columns trim_columns keeps, copied (the whole crop when it keeps
    none)."""
    blob = cv2.dnn.blobFromImage(crop, 1.0 / 255, TRIMMER_INPUT, (0, 0, 0), False, True)
    trimmer.setInput(blob)
    out = trimmer.forward().reshape(-1)
    columns = trim_columns(out[0], out[1], crop.shape[1], (left_padding, right_padding))
    if columns is None:
        return crop.copy()
    return crop[:, columns[0]:columns[1]].copy()


def scene_plates(part, trimmer_stem=library_facts.model_stem(library_facts.MODEL_DIR, "TRIMMER"),
                 margins=library_facts.FREE_MARGINS, rng=None, copies=1):
    """The labelled plates of one part of the real scenes (see realdata) as
    the reader gets them in the pipeline: the detector's band on the plate,
    widened as detection widens it and trimmed by the trimmer with the
    reading method's margins (library_facts.FREE_MARGINS or BASED_MARGINS).
    With rng, each plate is cut `copies` times with the detector's errors
    (detector_error). [(image, text)]"""
    groundtruth = realdata.load_groundtruth()
    trimmer = cv2.dnn.readNetFromCaffe(trimmer_stem + ".prototxt", trimmer_stem + ".caffemodel")
    out = []
    for name in realdata.scene_split(groundtruth, part):
        image = realdata.read_image(os.path.join(realdata.SCENES_DIR, name))
        for p in groundtruth[name]:
            for _ in range(copies):
                cx, cy, pw, _, _ = realdata.plate_pose(p)
                if rng is not None:
                    cx, cy, pw = detector_error(rng, cx, cy, pw)
                x, y, w, h = geometry.widen(geometry.character_band(cx, cy, pw), *image.shape[:2])
                out.append((trim_like_library(trimmer, image[y:y + h, x:x + w], *margins), p["plate"]))
    return out
