"""Raises the thresholds of a cascade's first stages as far as whole plates
allow, and writes the cascade with the new thresholds.

Boosting sets a stage's threshold to keep 99 % or more of the plate windows
it learns from. A plate needs far fewer: it is scanned by many windows and
found while three of them pass every stage. The first stages, which every
window pays for, can therefore reject much more of the background. For each
of the first --stages stages in turn, the threshold is raised (bisection)
while, on the labelled plates of the real scenes' training part, every
plate the cascade found is still found (its boxes grouped as detection
groups them, widened as the pipeline widens them) and each keeps at least
--keep of its raw hits, so that the grouped box stays well placed.

    nice -n 10 /usr/bin/python3 training/plate_thresholds.py \\
        --cascade training/work/cascade_tail.xml --out model/cascade.xml

The choice of --stages and --keep is checked on the validation scenes
(eval_scenes.py); the held-out part is never read here.
"""

import argparse
import os
import re
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import realdata  # noqa: E402
from cascade import geometry  # noqa: E402

THRESHOLD = re.compile(r"<stageThreshold>([^<]+)</stageThreshold>")
# Detection groups raw boxes with this many neighbours and this overlap
# tolerance (cv::CascadeClassifier's grouping).
MIN_NEIGHBOURS = 3
GROUP_EPS = 0.2


def stage_thresholds(xml):
    return [float(v) for v in THRESHOLD.findall(xml)]


def with_thresholds(xml, thresholds):
    """The cascade XML with its stage thresholds replaced, nothing else touched."""
    values = iter(thresholds)
    text = THRESHOLD.sub(lambda m: "<stageThreshold>%.9g</stageThreshold>" % next(values), xml)
    if next(values, None) is not None:
        raise ValueError("more thresholds than stages")
    return text


def highest_passing(low, high, passes, steps):
    """The highest value in [low, high] that passes, by bisection, assuming
    low passes and passing is monotone (a higher threshold keeps fewer
    windows)."""
    for _ in range(steps):
        mid = (low + high) / 2.0
        low, high = (mid, high) if passes(mid) else (low, mid)
    return low


def load_cascade(xml):
    """An OpenCV detector from cascade XML text."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "cascade.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(xml)
        detector = cv2.CascadeClassifier(path)
    if detector.empty():
        raise ValueError("OpenCV cannot read the cascade")
    return detector


def raw_boxes(detector, grey):
    """Every window that passes all stages, before grouping, as detection scans."""
    raw = detector.detectMultiScale(grey, 1.1, 0, cv2.CASCADE_SCALE_IMAGE, library_facts.DETECTION_MIN_SIZE,
                                    library_facts.DETECTION_MAX_SIZE)
    return [tuple(int(v) for v in r) for r in raw]


class PlateHits:
    """Raw hits and found flags of every labelled plate of some scenes."""

    def __init__(self, greys, truths):
        self.greys, self.truths = greys, truths

    def measure(self, xml):
        detector = load_cascade(xml)
        hits, found = [], []
        for grey, truth in zip(self.greys, self.truths):
            raw = raw_boxes(detector, grey)
            grouped = cv2.groupRectangles(raw, MIN_NEIGHBOURS, GROUP_EPS)[0] if raw else []
            rows, cols = grey.shape
            widened_raw = [geometry.widen(r, rows, cols) for r in raw]
            boxes = [geometry.widen(r, rows, cols) for r in grouped]
            for plate in truth:
                hits.append(sum(eval_scenes.finds(r, plate) for r in widened_raw))
                found.append(any(eval_scenes.finds(r, plate) for r in boxes))
        return np.array(hits), np.array(found, dtype=bool)


def raise_thresholds(xml, plates, n_stages, keep, span=2.0, steps=9, log=print):
    thresholds = stage_thresholds(xml)
    hits0, found0 = plates.measure(xml)
    needed = np.ceil(keep * hits0[found0])
    log("plates %d, found %d, median raw hits on a found plate %.0f" % (
        len(found0), found0.sum(), np.median(hits0[found0]) if found0.any() else 0))

    def passes(stage, value):
        trial = list(thresholds)
        trial[stage] = value
        hits, found = plates.measure(with_thresholds(xml, trial))
        return bool(found[found0].all() and (hits[found0] >= needed).all())

    for stage in range(min(n_stages, len(thresholds))):
        before = thresholds[stage]
        high = before + span
        # a long stage's sums spread wider: widen the search while its top still passes
        while passes(stage, high) and high - before < 16 * span:
            high = before + 2 * (high - before)
        thresholds[stage] = highest_passing(before, high, lambda v: passes(stage, v), steps)
        log("stage %d: threshold %.4f -> %.4f" % (stage, before, thresholds[stage]))
    return with_thresholds(xml, thresholds)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cascade", required=True, help="the trained cascade XML")
    ap.add_argument("--out", required=True)
    ap.add_argument("--stages", type=int, default=2, help="how many of the first stages to raise")
    ap.add_argument("--keep", type=float, default=0.7, help="share of each plate's raw hits that must remain")
    ap.add_argument("--scenes", default=realdata.SCENES_DIR)
    args = ap.parse_args()

    cv2.setNumThreads(2)
    groundtruth = realdata.load_groundtruth(args.scenes)
    names = realdata.scene_split(groundtruth, "train")
    greys = [cv2.cvtColor(realdata.read_image(os.path.join(args.scenes, n)), cv2.COLOR_BGR2GRAY) for n in names]
    with open(args.cascade, encoding="utf-8") as f:
        xml = f.read()
    out = raise_thresholds(xml, PlateHits(greys, [groundtruth[n] for n in names]), args.stages, args.keep,
                           log=lambda line: print(line, flush=True))
    # Whole or not at all: model/cascade.xml is what the programs load.
    with open(args.out + ".tmp", "w", encoding="utf-8") as f:
        f.write(out)
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
