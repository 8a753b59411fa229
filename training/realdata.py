"""The real photographs: where they are, how they are split, how to read them.

Real data is for measuring and fine-tuning only and never enters the
repository. Its folder is $LPR_REAL_DATA, by default the team's shared
folder beside the repository.

Every tool cuts the same three parts from each set:
- "test": the held-out half, used for final figures only, never trained on
  and never used to choose anything;
- "val": about a fifth of the other half, for choices (widths, steps,
  thresholds, checkpoints); not trained on either;
- "train": the rest, to learn from.
"trainval" is "train" and "val" together, "all" everything.
"""

import hashlib
import json
import os
import unicodedata
import zlib

import cv2
import numpy as np

REPO_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA_DIR = os.environ.get("LPR_REAL_DATA", os.path.join(REPO_DIR, "..", "shared", "data", "real"))
CROPS_DIR = os.path.join(DATA_DIR, "crops")
SCENES_DIR = os.path.join(DATA_DIR, "scenes")

PARTS = ("train", "val", "trainval", "test", "all")


def read_image(path):
    """cv2.imread that copes with non-ASCII paths."""
    data = np.fromfile(path, np.uint8)
    img = cv2.imdecode(data, cv2.IMREAD_COLOR)
    if img is None:
        raise RuntimeError(f"cannot read image {path}")
    return img


def _in_part(part, held_out, validation):
    if part not in PARTS:
        raise ValueError(f"unknown part {part!r}; expected one of {PARTS}")
    if part == "all":
        return True
    if part == "test":
        return held_out
    if held_out:
        return False
    return part == "trainval" or (part == "val") == validation


# --- crops: whole plates stretched to 94 x 24, the file name is the text ------

def _crop_digest(path):
    return hashlib.md5(os.path.basename(path).encode("utf-8")).digest()


def crops(part="all", folder=CROPS_DIR):
    """[(path, text)] of the labelled crops in one part, sorted by name.
    Each crop holds a distinct plate, so a split by file is a split by plate."""
    if not os.path.isdir(folder):
        return []
    out = []
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext.lower() not in (".jpg", ".jpeg", ".png", ".bmp"):
            continue
        path = os.path.join(folder, name)
        digest = _crop_digest(path)
        if _in_part(part, digest[0] % 2 == 0, digest[1] % 5 == 0):
            out.append((path, unicodedata.normalize("NFC", stem.split("_")[0])))
    return out


# --- scenes: photographs with labelled plates ---------------------------------

def load_groundtruth(folder=SCENES_DIR):
    with open(os.path.join(folder, "groundtruth.json"), encoding="utf-8") as f:
        gt = json.load(f)
    for plates in gt.values():
        for p in plates:
            p["plate"] = unicodedata.normalize("NFC", p["plate"])
    return gt


def scene_groups(groundtruth):
    """{file name: group key}: files that show a plate text in common share a
    group, so one vehicle never lands in two parts."""
    parent = {n: n for n in groundtruth}

    def find(n):
        while parent[n] != n:
            parent[n] = parent[parent[n]]
            n = parent[n]
        return n

    first_with = {}
    for name in sorted(groundtruth):
        for p in groundtruth[name]:
            other = first_with.setdefault(p["plate"], name)
            parent[find(name)] = find(other)
    members = {}
    for name in groundtruth:
        members.setdefault(find(name), []).append(name)
    key = {}
    for names in members.values():
        texts = sorted({p["plate"] for n in names for p in groundtruth[n]})
        group = texts[0] if texts else min(names)
        for n in names:
            key[n] = group
    return key


def scene_split(groundtruth, part):
    """Sorted file names of one part of the scenes."""
    key = scene_groups(groundtruth)
    out = []
    for name in sorted(groundtruth):
        g = key[name].encode("utf-8")
        held_out = zlib.crc32(g) % 2 == 1
        validation = zlib.crc32(g + b"/val") % 5 == 0
        if _in_part(part, held_out, validation):
            out.append(name)
    return out


def part_contents(part):
    """What one part is made of, for keying caches of samples cut from it:
    the folder, its crops' names, and its scenes' names and labels. A label
    fixed or a photo added can move a group between parts; a cache keyed on
    this is then made again instead of feeding another part's plates."""
    contents = {"data": DATA_DIR, "crops": [os.path.basename(p) for p, _ in crops(part)]}
    if os.path.exists(os.path.join(SCENES_DIR, "groundtruth.json")):
        groundtruth = load_groundtruth()
        contents["scenes"] = [(name, groundtruth[name]) for name in scene_split(groundtruth, part)]
    return contents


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


# --- plate colours --------------------------------------------------------------

COLOURS = ("blue", "yellow", "green")
# OpenCV hues (0..180) of a yellow plate's sheet and of a blue one's.
_YELLOW_HUES = (15, 35)
_BLUE_HUES = (95, 130)


def plate_colour(image, text):
    """"blue", "yellow" or "green" for a plate image and its text: eight
    characters are a new-energy (green) plate; otherwise a plate is yellow
    when its saturated yellow pixels cover a fifth of the image and outnumber
    the blue ones twice over (a yellow sheet fills the plate, where yellowish
    lettering, a frame or the car around a dull blue plate do not). The
    crops carry no colour label, and the scenes' labels are not always
    right, so every tool judges by the pixels."""
    if len(text) == 8:
        return "green"
    hsv = cv2.cvtColor(image, cv2.COLOR_BGR2HSV)
    saturated = hsv[..., 1] > 80
    hue = hsv[..., 0]

    def share(hues):
        return (saturated & (hue >= hues[0]) & (hue <= hues[1])).mean()

    yellow, blue = share(_YELLOW_HUES), share(_BLUE_HUES)
    return "yellow" if yellow > 0.2 and yellow > 2 * blue else "blue"


def require_training_data():
    """Stops with a message when the training part has no crops or no
    labelled scenes: every model would then learn from rendered plates
    alone, without a word."""
    missing = []
    if not crops("train"):
        missing.append("no crops in %s" % CROPS_DIR)
    if not os.path.exists(os.path.join(SCENES_DIR, "groundtruth.json")):
        missing.append("no %s" % os.path.join(SCENES_DIR, "groundtruth.json"))
    elif not scene_split(load_groundtruth(), "train"):
        missing.append("no training scenes in %s" % SCENES_DIR)
    if missing:
        raise SystemExit("realdata: the real training data is missing (%s); set LPR_REAL_DATA"
                         % "; ".join(missing))


if __name__ == "__main__":
    import sys
    if sys.argv[1:] == ["--require-training-data"]:
        require_training_data()
    else:
        raise SystemExit("usage: realdata.py --require-training-data")
