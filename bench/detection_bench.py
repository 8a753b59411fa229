"""Plate detection time on 1280 x 720 frames, side by side with a reference
cascade in one run: our cascade and the Haar plate cascade that Debian's
opencv-data ships, called with the detector's parameters on the same frames,
alternately, so that the load of the machine weighs on both alike.

    /usr/bin/python3 bench/detection_bench.py [--cascade model/cascade.xml] \
        [--frames demo|val|test|...] [--repeats 5]

Frames are the demo photographs (default) or a part of the labelled scenes
(training/realdata.py), each letterboxed into 1280 x 720 as a gate camera
would hold it. Prints the median milliseconds per frame of each cascade (the
best of --repeats per frame), their ratio, and the nodes (stumps, or each
tree's depth) that ours evaluates per window.
"""

import argparse
import glob
import os
import sys
import time

import cv2
import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "training"))
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import realdata  # noqa: E402

REFERENCE = "/usr/share/opencv4/haarcascades/haarcascade_russian_plate_number.xml"


def frames_of(which):
    if which == "demo":
        paths = sorted(glob.glob(os.path.join(ROOT, "demo", "*.jpg")))
    else:
        groundtruth = realdata.load_groundtruth()
        paths = [os.path.join(realdata.SCENES_DIR, n) for n in realdata.scene_split(groundtruth, which)]
    if not paths:
        raise SystemExit(f"no frames for {which!r}")
    return [eval_scenes.letterboxed(realdata.read_image(p)) for p in paths]


def best_ms(classifier, grey, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        classifier.detectMultiScale(grey, 1.1, 3, cv2.CASCADE_SCALE_IMAGE, library_facts.DETECTION_MIN_SIZE,
                                    library_facts.DETECTION_MAX_SIZE)
        best = min(best, (time.perf_counter() - t) * 1000.0)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cascade", default=library_facts.detector_file(library_facts.MODEL_DIR))
    ap.add_argument("--reference", default=REFERENCE)
    ap.add_argument("--frames", default="demo", help="demo, or a part of the labelled scenes")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    cascades = {}
    for name, path in (("ours", args.cascade), ("reference", args.reference)):
        cc = cv2.CascadeClassifier()
        if not cc.load(path):
            raise SystemExit(f"cannot load the cascade {path}")
        cascades[name] = cc
    frames = frames_of(args.frames)
    greys = [cv2.cvtColor(f, cv2.COLOR_BGR2GRAY) for f in frames]
    times = {name: [] for name in cascades}
    for grey in greys:
        for name, cc in cascades.items():
            times[name].append(best_ms(cc, grey, args.repeats))
    ours, ref = np.median(times["ours"]), np.median(times["reference"])
    print(f"frames                      {len(greys)} ({args.frames}, 1280 x 720, {cv2.getNumThreads()} threads)")
    print(f"ours, median ms per frame   {ours:.1f}")
    print(f"reference, median ms        {ref:.1f}  ({os.path.basename(args.reference)})")
    print(f"ours / reference            {ours / ref:.2f}")
    print(f"our nodes per window        {eval_scenes.stumps_per_window(args.cascade, frames):.2f}")
    print(f"load average                {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
