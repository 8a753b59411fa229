"""Haar-like features as cv::CascadeClassifier evaluates them, Gentle
AdaBoost stumps on them, and the XML file: the third kind of weak classifier
the cascade format holds, beside LBP stumps and LBP trees.

A feature is two or three weighted rects of the window. OpenCV normalises
its value by the window's spread: value = (sum of weight x rect pixel sum) /
sqrt(area x sum of squares - sum^2), both sums over the window without its
one-pixel border. A window whose standard deviation there is about 10 grey
levels or less is rejected before any stage: flat background costs nothing.
A stump sends values below its threshold to leaf 0, the others to leaf 1.
"""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .boost import stage_threshold
from .geometry import WIN_H, WIN_W
from .lbp import _f32

# (name, cells across, cells down, [(cell x, cell y, cells w, cells h, weight)])
KINDS = (
    ("x2", 2, 1, [(0, 0, 2, 1, -1.0), (1, 0, 1, 1, 2.0)]),
    ("y2", 1, 2, [(0, 0, 1, 2, -1.0), (0, 1, 1, 1, 2.0)]),
    ("x3", 3, 1, [(0, 0, 3, 1, -1.0), (1, 0, 1, 1, 3.0)]),
    ("y3", 1, 3, [(0, 0, 1, 3, -1.0), (0, 1, 1, 1, 3.0)]),
    ("x2y2", 2, 2, [(0, 0, 2, 2, -1.0), (0, 0, 1, 1, 2.0), (1, 1, 1, 1, 2.0)]),
)


def all_features(win_w=WIN_W, win_h=WIN_H):
    """Every upright feature of the kinds above that fits the window: a list
    of rect lists [(x, y, w, h, weight), ...]."""
    feats = []
    for _, nx, ny, rects in KINDS:
        for cw in range(1, win_w // nx + 1):
            for ch in range(1, win_h // ny + 1):
                for y in range(0, win_h - ny * ch + 1):
                    for x in range(0, win_w - nx * cw + 1):
                        feats.append([(x + rx * cw, y + ry * ch, rw * cw, rh * ch, wt)
                                      for rx, ry, rw, rh, wt in rects])
    return feats


def more_features(features, count, seed):
    """count features drawn at random from all_features() that are not in
    features yet: a run that goes on from another's stages appends them, so
    that the stages it keeps index the same features."""
    have = {tuple(map(tuple, rects)) for rects in features}
    rest = [rects for rects in all_features() if tuple(map(tuple, rects)) not in have]
    chosen = np.random.default_rng(seed + 1).choice(len(rest), min(count, len(rest)), replace=False)
    return [rest[i] for i in sorted(chosen)]


def _integrals(windows):
    w = np.asarray(windows, np.int64)
    n, h, wd = w.shape
    ii = np.zeros((n, h + 1, wd + 1), np.int64)
    sq = np.zeros((n, h + 1, wd + 1), np.int64)
    ii[:, 1:, 1:] = w.cumsum(1).cumsum(2)
    sq[:, 1:, 1:] = (w * w).cumsum(1).cumsum(2)
    return ii, sq


def _rect_sum(ii, x, y, w, h):
    return ii[:, y + h, x + w] - ii[:, y, x + w] - ii[:, y + h, x] + ii[:, y, x]


def norm_factors(windows):
    """(factor, usable): OpenCV's variance normalisation of each window, and
    whether the window is evaluated at all (False for flat windows)."""
    ii, sq = _integrals(windows)
    h, w = ii.shape[1] - 1, ii.shape[2] - 1
    area = float((w - 2) * (h - 2))
    s = _rect_sum(ii, 1, 1, w - 2, h - 2).astype(np.float64)
    q = _rect_sum(sq, 1, 1, w - 2, h - 2).astype(np.float64)
    nf = area * q - s * s
    factor = np.where(nf > 0, 1.0 / np.sqrt(np.maximum(nf, 1.0)), 1.0).astype(np.float32)
    usable = (nf > 0) & (area * factor.astype(np.float64) < 0.1)
    return factor, usable


def feature_values(windows, features, chunk=512):
    """(N, F) float32 normalised values, as OpenCV computes them."""
    return _normalised_values(windows, features, chunk)[0]


def _normalised_values(windows, features, chunk=512):
    """feature_values() and norm_factors()' usable mask, from one pass."""
    ii, _ = _integrals(windows)
    factor, usable = norm_factors(windows)
    out = np.empty((len(ii), len(features)), np.float32)
    for s in range(0, len(features), chunk):
        for j, rects in enumerate(features[s:s + chunk]):
            v = np.zeros(len(ii), np.float32)
            for x, y, w, h, wt in rects:
                v += np.float32(wt) * _rect_sum(ii, x, y, w, h).astype(np.float32)
            out[:, s + j] = v * factor
    return out, usable


def _best_split(sorted_values, order, weights, wy, tw, twy, start, stop):
    """The best split among features start..stop: (gain, feature, k, csw,
    cswy, rw, rwy)."""
    o, vs = order[start:stop], sorted_values[start:stop]
    csw, cswy = weights[o].cumsum(1)[:, :-1], wy[o].cumsum(1)[:, :-1]
    rw, rwy = tw - csw, twy - cswy
    eps = 1e-12
    gain = cswy ** 2 / np.maximum(csw, eps) + rwy ** 2 / np.maximum(rw, eps)
    gain[(csw <= eps) | (rw <= eps) | (vs[:, 1:] <= vs[:, :-1])] = -1.0
    f, k = np.unravel_index(np.argmax(gain), gain.shape)
    return gain[f, k], start + f, k, csw[f, k], cswy[f, k], rw[f, k], rwy[f, k]


def fit_stump(sorted_values, order, weights, labels, chunk=1024):
    """Least-squares stump on every feature: sorted_values (F, N) each
    feature's values in ascending order, order the sample of each. Features
    are scanned in chunks, which keeps the temporaries small, on both cores
    (numpy lets go of the interpreter lock for these array operations); the
    first chunk wins a tie, as in one pass. Returns (feature, threshold,
    leaf_below, leaf_above)."""
    wy = weights * labels
    tw, twy = weights.sum(), wy.sum()
    starts = range(0, len(order), chunk)
    with ThreadPoolExecutor(max_workers=2) as pool:
        splits = list(pool.map(lambda s: _best_split(sorted_values, order, weights, wy, tw, twy, s, s + chunk),
                               starts))
    _, f, k, csw, cswy, rw, rwy = max(splits, key=lambda split: split[0])
    thr = np.float32((float(sorted_values[f, k]) + float(sorted_values[f, k + 1])) / 2.0)
    return int(f), thr, np.float32(cswy / csw), np.float32(rwy / rw)


def stage_sums(weaks, values):
    total = np.zeros(len(values), np.float32)
    for f, thr, below, above in weaks:
        total += np.where(values[:, f] < thr, below, above)
    return total


def train_stage(pos, neg, min_hit_rate, max_false_alarm, hold=None, max_weak=100):
    """Boosts stumps on value matrices (N, F) until the stage keeps
    min_hit_rate of the held-aside positives (or of pos) with at most
    max_false_alarm of neg. Returns (threshold, weaks, hit, false_alarm)."""
    values_t = np.ascontiguousarray(np.vstack([pos, neg]).T)
    order = np.argsort(values_t, axis=1, kind="stable")
    sorted_values = np.take_along_axis(values_t, order, 1)
    n_pos = len(pos)
    y = np.concatenate([np.ones(n_pos), -np.ones(len(neg))])
    w = np.concatenate([np.full(n_pos, 0.5 / n_pos), np.full(len(neg), 0.5 / len(neg))])
    sums = np.zeros(len(y), np.float32)
    ref = pos if hold is None else hold
    ref_sums = np.zeros(len(ref), np.float32)
    weaks = []
    for _ in range(max_weak):
        f, thr, below, above = fit_stump(sorted_values, order, w, y)
        h = np.where(values_t[f] < thr, below, above)
        sums += h
        ref_sums += np.where(ref[:, f] < thr, below, above)
        weaks.append((f, thr, below, above))
        w *= np.exp(-y * h.astype(np.float64))
        w /= w.sum()
        st, cut = stage_threshold(ref_sums, min_hit_rate)
        hit, fa = float(np.mean(ref_sums >= cut)), float(np.mean(sums[n_pos:] >= cut))
        if fa <= max_false_alarm:
            break
    return np.float32(st), weaks, hit, fa


def usable_values(windows, features):
    """feature_values() with the flat windows, which OpenCV never evaluates,
    marked by NaN in every column: they fail every stage."""
    values, usable = _normalised_values(np.asarray(windows, np.uint8), features)
    values[~usable] = np.nan
    return values


class Cascade:
    """Stages of Haar stumps, with the interface of lbp.Cascade:
    stages[i] = (threshold, [(feature, thr, leaf_below, leaf_above), ...]),
    feature indexing a list of rect lists (all_features() or a subset)."""
    kind = "haar"

    def __init__(self, win_w=WIN_W, win_h=WIN_H):
        self.win_w, self.win_h = win_w, win_h
        self.stages = []

    def used_features(self):
        return sorted({f for _, weaks in self.stages for f, _, _, _ in weaks})

    def evaluations(self, stage):
        return len(self.stages[stage][1])

    def accept(self, values, n_stages=None):
        """Rows of values (NaN rows are flat windows) that pass the first
        n_stages stages."""
        ok = ~np.isnan(values[:, 0]) if values.shape[1] else np.ones(len(values), bool)
        for thr, weaks in self.stages[:n_stages]:
            idx = np.flatnonzero(ok)
            if len(idx) == 0:
                break
            ok[idx] = stage_sums(weaks, values[idx]) >= np.float32(np.float32(thr) - np.float32(1e-5))
        return ok

    def accept_windows(self, windows, features, n_stages=None):
        """accept() on grey windows, computing only the features in use."""
        if len(windows) == 0:
            return np.ones(0, bool)
        used = self.used_features()
        used_values, usable = _normalised_values(np.asarray(windows, np.uint8), [features[f] for f in used])
        values = np.zeros((len(windows), len(features)), np.float32)
        values[:, used] = used_values
        values[~usable] = np.nan
        return self.accept(values, n_stages)

    def to_state(self, features):
        return {"kind": self.kind, "win": [self.win_w, self.win_h],
                "stages": [[float(thr), [[int(f), float(t), float(a), float(b)] for f, t, a, b in weaks]]
                           for thr, weaks in self.stages],
                "features": [[list(r) for r in rects] for rects in features]}

    @classmethod
    def from_state(cls, state):
        c = cls(*state["win"])
        for thr, weaks in state["stages"]:
            c.stages.append((np.float32(thr), [(int(f), np.float32(t), np.float32(a), np.float32(b))
                                               for f, t, a, b in weaks]))
        features = [[(int(x), int(y), int(w), int(h), float(wt)) for x, y, w, h, wt in rects]
                    for rects in state["features"]]
        return c, features

    def to_xml(self, features, n_stages=None):
        return to_xml(self.stages[:n_stages], features, self.win_w, self.win_h)


def to_xml(stages, features, win_w=WIN_W, win_h=WIN_H):
    """stages: [(threshold, [(feature, thr, leaf_below, leaf_above), ...])]."""
    used = sorted({f for _, weaks in stages for f, _, _, _ in weaks})
    renum = {f: i for i, f in enumerate(used)}
    out = ['<?xml version="1.0"?>\n<opencv_storage>\n<cascade type_id="opencv-cascade-classifier">\n',
           "  <stageType>BOOST</stageType>\n  <featureType>HAAR</featureType>\n",
           f"  <height>{win_h}</height>\n  <width>{win_w}</width>\n",
           "  <stageParams>\n    <boostType>GAB</boostType>\n    <maxDepth>1</maxDepth>\n  </stageParams>\n",
           "  <featureParams>\n    <maxCatCount>0</maxCatCount>\n    <featSize>1</featSize>\n"
           "    <mode>BASIC</mode>\n  </featureParams>\n",
           f"  <stageNum>{len(stages)}</stageNum>\n  <stages>\n"]
    for si, (thr, weaks) in enumerate(stages):
        out.append(f"    <!-- stage {si} -->\n    <_>\n      <maxWeakCount>{len(weaks)}</maxWeakCount>\n")
        out.append(f"      <stageThreshold>{_f32(thr)}</stageThreshold>\n      <weakClassifiers>\n")
        for f, t, below, above in weaks:
            out.append(f"        <_>\n          <internalNodes>\n            0 -1 {renum[f]} {_f32(t)}</internalNodes>\n")
            out.append(f"          <leafValues>\n            {_f32(below)} {_f32(above)}</leafValues></_>\n")
        out.append("      </weakClassifiers></_>\n")
    out.append("  </stages>\n  <features>\n")
    for f in used:
        out.append("    <_>\n      <rects>\n")
        for x, y, w, h, wt in features[f]:
            out.append(f"        <_>\n          {x} {y} {w} {h} {wt:.1f}</_>\n")
        out.append("      </rects>\n      <tilted>0</tilted></_>\n")
    out.append("  </features></cascade>\n</opencv_storage>\n")
    return "".join(out)
