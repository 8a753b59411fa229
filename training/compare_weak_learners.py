"""Which weak classifier makes the cheapest first stages: LBP stumps, LBP
trees of depth 2 or Haar stumps. Trains the first stages of a cascade with
each, from the same positives and the same first negatives, each stage
keeping the same share of held-aside plates, then runs each short cascade
with OpenCV on labelled scenes letterboxed into 1280 x 720 and reports the
background it lets through against what it costs.

    /usr/bin/python3 training/compare_weak_learners.py --work training/work/cascade \
        [--stages 3] [--hit-rate 0.99] [--false-alarm 0.5] [--part val]

--work is a cascade training folder whose positives and negative pictures
(train_cascade.py caches them there) are reused.
"""

import argparse
import os
import pickle
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import realdata  # noqa: E402
import train_cascade  # noqa: E402
from cascade import boost, haar, lbp, samples  # noqa: E402


class LbpKind:
    def __init__(self, depth):
        self.depth = depth
        self.features = lbp.all_features()
        self.cascade = lbp.Cascade()

    def values(self, windows):
        return lbp.compute_codes(np.stack(windows), self.features)

    def train(self, pos, neg, hold, hit, fa):
        thr, weaks, h, f = boost.train_stage(pos, neg, hit, fa, hold_codes=hold, depth=self.depth,
                                             log=lambda m: None)
        self.cascade.stages.append((thr, weaks))
        return h, f

    def accept(self, values):
        return self.cascade.accept(values)

    def xml(self):
        return lbp.to_xml(self.cascade, self.features)


class HaarKind:
    def __init__(self, n_features, rng):
        feats = haar.all_features()
        self.features = [feats[i] for i in sorted(rng.choice(len(feats), n_features, replace=False))]
        self.stages = []

    def values(self, windows):
        """Feature values; flat windows, which OpenCV never evaluates, are NaN rows."""
        return haar.usable_values(np.stack(windows), self.features)

    def train(self, pos, neg, hold, hit, fa):
        # flat negatives cost nothing and teach nothing
        thr, weaks, h, f = haar.train_stage(pos[~np.isnan(pos[:, 0])], neg[~np.isnan(neg[:, 0])], hit, fa,
                                            hold=hold[~np.isnan(hold[:, 0])])
        self.stages.append((thr, weaks))
        return h, f

    def accept(self, values):
        ok = ~np.isnan(values[:, 0])
        for thr, weaks in self.stages:
            ok &= haar.stage_sums(weaks, values) >= np.float32(thr - np.float32(1e-5))
        return ok

    def xml(self):
        return haar.to_xml(self.stages, self.features)


def timed(xml_path, greys, repeats=3):
    cc = cv2.CascadeClassifier(xml_path)
    ms, passed = [], 0
    for g in greys:
        best = float("inf")
        for _ in range(repeats):
            t = time.perf_counter()
            found = cc.detectMultiScale(g, 1.1, 0, cv2.CASCADE_SCALE_IMAGE, library_facts.DETECTION_MIN_SIZE,
                                        library_facts.DETECTION_MAX_SIZE)
            best = min(best, (time.perf_counter() - t) * 1000.0)
        ms.append(best)
        passed += len(found)
    return float(np.median(ms)), passed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default=os.path.join(realdata.REPO_DIR, "training", "work", "cascade"))
    ap.add_argument("--stages", type=int, default=3)
    ap.add_argument("--hit-rate", type=float, default=0.99)
    ap.add_argument("--false-alarm", type=float, default=0.5)
    ap.add_argument("--negatives", type=int, default=3500)
    ap.add_argument("--haar-features", type=int, default=12000, help="Haar features drawn from all of them")
    ap.add_argument("--part", choices=realdata.PARTS, default="val")
    ap.add_argument("--only", help="only the kinds whose name starts with this")
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    cv2.setNumThreads(2)
    rng = np.random.default_rng(args.seed)
    pos = np.load(os.path.join(args.work, "positives.npy"))
    hold = train_cascade.held_aside(np.load(os.path.join(args.work, "positive_groups.npy")), 0.15, args.seed)
    with open(os.path.join(args.work, "negative_images.pickle"), "rb") as f:
        images = pickle.load(f)
    first_neg = samples.random_windows(rng, images, args.negatives)
    groundtruth = realdata.load_groundtruth()
    frames = [eval_scenes.letterboxed(realdata.read_image(os.path.join(realdata.SCENES_DIR, n)))
              for n in realdata.scene_split(groundtruth, args.part)]
    greys = [cv2.cvtColor(f, cv2.COLOR_BGR2GRAY) for f in frames]
    windows = sum(eval_scenes.windows_scanned(g.shape[1], g.shape[0], (lbp.WIN_W, lbp.WIN_H)) for g in greys)

    kinds = {"LBP stumps": LbpKind(1), "LBP trees, depth 2": LbpKind(2),
             "Haar stumps": HaarKind(args.haar_features, rng)}
    kinds = {k: v for k, v in kinds.items() if not args.only or k.startswith(args.only)}
    print(f"{args.stages} stages, each keeping {args.hit_rate} of held-aside plates at <= {args.false_alarm} "
          f"false alarms; {len(greys)} {args.part} scenes in 1280 x 720, {windows} windows")
    print("| weak classifiers | held-aside windows kept | scene windows passing | nodes per window "
          "| ms per frame | rejection per node (-ln pass / nodes) |")
    print("|---|---|---|---|---|---|", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, kind in kinds.items():
            t0 = time.time()
            pos_values = kind.values(list(pos))
            neg = first_neg
            xml_path = os.path.join(tmp, name.replace(" ", "_").replace(",", "") + ".xml")
            for si in range(args.stages):
                if si:
                    with open(xml_path, "w") as f:
                        f.write(kind.xml())
                    neg, _, _ = samples.mine(np.random.default_rng(args.seed + si), images, xml_path,
                                             args.negatives, log=lambda m: None)
                keep = kind.accept(pos_values)
                kind.train(pos_values[keep & ~hold], kind.values(neg), pos_values[keep & hold],
                           args.hit_rate, args.false_alarm)
            with open(xml_path, "w") as f:
                f.write(kind.xml())
            kept = float(kind.accept(pos_values)[hold].mean())
            ms, passed = timed(xml_path, greys)
            nodes = eval_scenes.stumps_per_window(xml_path, frames)
            rate = passed / windows
            print(f"| {name} | {kept:.3f} | {rate:.2e} | {nodes:.2f} | {ms:.1f} | {-np.log(rate) / nodes:.3f} |"
                  f"  <!-- {time.time() - t0:.0f} s -->", flush=True)


if __name__ == "__main__":
    main()
