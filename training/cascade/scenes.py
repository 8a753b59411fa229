"""The labelled real scenes: ground truth, and the fixed split into a half
the detector may learn from and a half kept for measuring it."""

import json
import os
import zlib

import cv2
import numpy as np

SCENES = "/work/shared/data/real/scenes"


def load_groundtruth(folder=SCENES):
    with open(os.path.join(folder, "groundtruth.json"), encoding="utf-8") as f:
        return json.load(f)


def in_training_half(name):
    """Fixed by the file name, so every tool agrees on it."""
    return zlib.crc32(name.encode("utf-8")) % 2 == 0


def split(groundtruth, part):
    """part: "train", "test" or "all" -> sorted file names."""
    names = sorted(groundtruth)
    if part == "all":
        return names
    want = part == "train"
    return [n for n in names if in_training_half(n) == want]


def read_image(path):
    """cv2.imread that copes with non-ASCII paths."""
    data = np.fromfile(path, np.uint8)
    img = cv2.imdecode(data, cv2.IMREAD_COLOR)
    if img is None:
        raise RuntimeError(f"cannot read image {path}")
    return img


def plate_pose(plate):
    """(cx, cy, long side, short side, tilt in degrees within [-45, 45])
    from a labelled rotated rectangle."""
    r = plate["rotated"]
    w, h, a = float(r["w"]), float(r["h"]), float(r["angle"])
    if h > w:
        w, h, a = h, w, a + 90.0
    a = (a + 90.0) % 180.0 - 90.0
    if a > 45:
        a -= 180
    return float(r["cx"]), float(r["cy"]), w, h, a
