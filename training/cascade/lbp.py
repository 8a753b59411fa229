"""Multi-block LBP features as cv::CascadeClassifier evaluates them, the
cascade model, its exact evaluation on feature codes, and the XML file.

A feature is a rect (x, y, w, h): a 3 x 3 grid of w x h blocks whose top-left
block starts at (x, y) of the window. Its code has one bit per outer block,
set when the block's pixel sum is >= the centre block's sum:

    128  64  32
      1   .  16
      2   4   8

A weak classifier is a stump: a set of codes (a 256-bit subset) sends the
window to leaf 0, all other codes to leaf 1; or a small tree of such nodes
(class Tree). A stage passes when the float32 sum of its leaves is
>= float32(threshold) - 1e-5.
"""

import xml.etree.ElementTree as ET

import numpy as np

from .geometry import WIN_H, WIN_W  # noqa: F401  (the base window)

# bit of each outer block, indexed by (row, col) of the 3 x 3 grid
_BITS = [((0, 0), 128), ((0, 1), 64), ((0, 2), 32), ((1, 2), 16),
         ((2, 2), 8), ((2, 1), 4), ((2, 0), 2), ((1, 0), 1)]


def all_features(win_w=WIN_W, win_h=WIN_H):
    """Every rect whose whole 3 x 3 grid lies inside the window."""
    feats = []
    for w in range(1, win_w // 3 + 1):
        for h in range(1, win_h // 3 + 1):
            for y in range(0, win_h - 3 * h + 1):
                for x in range(0, win_w - 3 * w + 1):
                    feats.append((x, y, w, h))
    return np.array(feats, np.int32)


def integral(samples):
    """(N, H, W) uint8 -> (N, H+1, W+1) int32 integral images."""
    n, h, w = samples.shape
    ii = np.zeros((n, h + 1, w + 1), np.int32)
    ii[:, 1:, 1:] = samples.astype(np.int32).cumsum(1).cumsum(2)
    return ii


def _corner_index(features, win_w):
    """Flat integral-image indices of the 4 x 4 grid corners: (F, 4, 4)."""
    x, y, w, h = (features[:, k, None] for k in range(4))
    j = np.arange(4)[None, :]
    cols = x + j * w                      # (F, 4)
    rows = y + j * h                      # (F, 4)
    return rows[:, :, None] * (win_w + 1) + cols[:, None, :]


def compute_codes(samples, features, chunk=256):
    """LBP codes of every feature on every window: (N, H, W) uint8 windows
    -> (N, F) uint8."""
    samples = np.asarray(samples, np.uint8)
    n, win_h, win_w = samples.shape
    idx = _corner_index(features, win_w).reshape(-1)
    nf = len(features)
    out = np.empty((n, nf), np.uint8)
    for s in range(0, n, chunk):
        ii = integral(samples[s:s + chunk]).reshape(-1, (win_h + 1) * (win_w + 1))
        p = ii[:, idx].reshape(-1, nf, 4, 4)
        sums = p[:, :, 1:, 1:] - p[:, :, :-1, 1:] - p[:, :, 1:, :-1] + p[:, :, :-1, :-1]
        centre = sums[:, :, 1, 1]
        code = np.zeros(centre.shape, np.uint8)
        for (r, c), bit in _BITS:
            code |= (sums[:, :, r, c] >= centre).astype(np.uint8) * np.uint8(bit)
        out[s:s + chunk] = code
    return out


class Tree:
    """A weak classifier of several nodes, laid out as OpenCV reads them:
    nodes[i] = (feature, in_set(256 bool), left, right). A window whose code
    is in the node's set goes left. A child > 0 is the index of the next
    node; a child <= 0 ends at leaves[-child]."""

    def __init__(self, nodes, leaves):
        self.nodes = [(int(f), np.asarray(s, bool), int(l), int(r)) for f, s, l, r in nodes]
        self.leaves = [np.float32(v) for v in leaves]

    @classmethod
    def stump(cls, feature, in_set, leaf_in, leaf_out):
        return cls([(feature, in_set, 0, -1)], [leaf_in, leaf_out])

    @property
    def depth(self):
        """Nodes a window passes through: what one evaluation costs."""
        def down(i):
            _, _, l, r = self.nodes[i]
            return 1 + max(down(l) if l > 0 else 0, down(r) if r > 0 else 0)
        return down(0)

    def features(self):
        return [f for f, _, _, _ in self.nodes]

    def values(self, codes):
        """The leaf each window (a row of codes over all features) ends at."""
        at = np.zeros(len(codes), np.intp)
        leaf = np.full(len(codes), -1, np.intp)
        for _ in range(len(self.nodes)):
            open_ = np.flatnonzero(leaf < 0)
            if len(open_) == 0:
                break
            nxt = np.empty(len(open_), np.intp)
            for i, (f, in_set, l, r) in enumerate(self.nodes):
                here = at[open_] == i
                nxt[here] = np.where(in_set[codes[open_[here], f]], l, r)
            ends = nxt <= 0
            leaf[open_[ends]] = -nxt[ends]
            at[open_[~ends]] = nxt[~ends]
        return np.asarray(self.leaves, np.float32)[leaf]


def as_tree(weak):
    """A weak classifier as a Tree: stumps are kept as (feature, in_set,
    leaf_in, leaf_out) tuples."""
    return weak if isinstance(weak, Tree) else Tree.stump(*weak)


class Cascade:
    """Stages of weak classifiers. stages[i] = (threshold, [weak, ...]), a
    weak being a stump (feature, in_set(256 bool), leaf_in, leaf_out) or a
    Tree; features holds the rects they use."""

    kind = "lbp"

    def __init__(self, win_w=WIN_W, win_h=WIN_H):
        self.win_w, self.win_h = win_w, win_h
        self.stages = []

    def used_features(self):
        return sorted({f for _, weaks in self.stages for w in weaks for f in as_tree(w).features()})

    def to_xml(self, features, n_stages=None):
        return to_xml(self, features, n_stages)

    @staticmethod
    def stage_sums(weaks, codes):
        """float32 stage sums, added in the classifier's order as OpenCV does."""
        total = np.zeros(len(codes), np.float32)
        for weak in weaks:
            if isinstance(weak, Tree):
                total += weak.values(codes)
            else:
                f, in_set, leaf_in, leaf_out = weak
                total += np.where(in_set[codes[:, f]], np.float32(leaf_in), np.float32(leaf_out))
        return total

    def evaluations(self, stage):
        """Nodes one window evaluates in a stage."""
        return sum(as_tree(w).depth for w in self.stages[stage][1])

    @staticmethod
    def passes(total, threshold):
        return total >= np.float32(np.float32(threshold) - np.float32(1e-5))

    def accept(self, codes, n_stages=None):
        """Boolean mask of the windows (rows of codes over all features) that
        pass the first n_stages stages."""
        ok = np.ones(len(codes), bool)
        for thr, weaks in self.stages[:n_stages]:
            idx = np.flatnonzero(ok)
            if len(idx) == 0:
                break
            ok[idx] = self.passes(self.stage_sums(weaks, codes[idx]), thr)
        return ok

    def accept_windows(self, windows, features, n_stages=None):
        """accept() on grey windows, computing only the features in use."""
        used = self.used_features()
        if not used or len(windows) == 0:
            return np.ones(len(windows), bool)
        codes = np.zeros((len(windows), len(features)), np.uint8)
        codes[:, used] = compute_codes(np.asarray(windows), features[used])
        return self.accept(codes, n_stages)

    # --- persistence of the training state (plain data, numpy-free) -------
    def to_state(self, features):
        return {"win": [self.win_w, self.win_h],
                "stages": [[float(thr), [_weak_state(w) for w in weaks]] for thr, weaks in self.stages],
                "features": features.tolist()}

    @classmethod
    def from_state(cls, state):
        c = cls(*state["win"])
        for thr, weaks in state["stages"]:
            ws = []
            for w in weaks:
                if isinstance(w, dict):
                    ws.append(Tree([(f, _code_set(codes), l, r) for f, codes, l, r in w["nodes"]], w["leaves"]))
                else:
                    f, codes, a, b = w
                    ws.append((f, _code_set(codes), np.float32(a), np.float32(b)))
            c.stages.append((np.float32(thr), ws))
        return c, np.array(state["features"], np.int32)


def _code_set(codes):
    s = np.zeros(256, bool)
    s[codes] = True
    return s


def _weak_state(weak):
    if isinstance(weak, Tree):
        return {"nodes": [[f, np.flatnonzero(s).tolist(), l, r] for f, s, l, r in weak.nodes],
                "leaves": [float(v) for v in weak.leaves]}
    f, s, a, b = weak
    return [int(f), np.flatnonzero(s).tolist(), float(a), float(b)]


def _subset_words(in_set):
    """256-bit code set -> 8 signed 32-bit words (bit c & 31 of word c >> 5)."""
    words = []
    for k in range(8):
        v = 0
        for b in range(32):
            if in_set[32 * k + b]:
                v |= 1 << b
        words.append(v - (1 << 32) if v >= (1 << 31) else v)
    return words


def _f32(v):
    """Shortest decimal that reads back as the same float32."""
    v = np.float32(v)
    for digits in range(6, 12):
        s = f"{float(v):.{digits}g}"
        if np.float32(s) == v:
            return s
    return repr(float(v))


def to_xml(cascade, features, n_stages=None):
    """The cascade (its first n_stages stages) in OpenCV's cascade XML.
    Only the features the stumps use are written, renumbered."""
    stages = cascade.stages[:n_stages]
    trees = [[as_tree(w) for w in weaks] for _, weaks in stages]
    used = sorted({f for weaks in trees for t in weaks for f in t.features()})
    depth = max([t.depth for weaks in trees for t in weaks], default=1)
    renum = {f: i for i, f in enumerate(used)}
    for f in used:
        x, y, w, h = (int(v) for v in features[f])
        if w < 1 or h < 1 or x < 0 or y < 0 or x + 3 * w > cascade.win_w or y + 3 * h > cascade.win_h:
            raise ValueError(f"feature {f} {(x, y, w, h)} does not fit the {cascade.win_w}x{cascade.win_h} window")
    out = ['<?xml version="1.0"?>\n<opencv_storage>\n<cascade type_id="opencv-cascade-classifier">\n',
           "  <stageType>BOOST</stageType>\n  <featureType>LBP</featureType>\n",
           f"  <height>{cascade.win_h}</height>\n  <width>{cascade.win_w}</width>\n",
           f"  <stageParams>\n    <boostType>GAB</boostType>\n    <maxDepth>{depth}</maxDepth>\n  </stageParams>\n",
           "  <featureParams>\n    <maxCatCount>256</maxCatCount>\n    <featSize>1</featSize>\n  </featureParams>\n",
           f"  <stageNum>{len(stages)}</stageNum>\n  <stages>\n"]
    for si, ((thr, _), weaks) in enumerate(zip(stages, trees)):
        out.append(f"    <!-- stage {si} -->\n    <_>\n      <maxWeakCount>{len(weaks)}</maxWeakCount>\n")
        out.append(f"      <stageThreshold>{_f32(thr)}</stageThreshold>\n      <weakClassifiers>\n")
        for t in weaks:
            ints = [v for f, in_set, l, r in t.nodes for v in [l, r, renum[f]] + _subset_words(in_set)]
            out.append("        <_>\n          <internalNodes>\n            "
                       + " ".join(str(i) for i in ints) + "</internalNodes>\n")
            out.append("          <leafValues>\n            " + " ".join(_f32(v) for v in t.leaves)
                       + "</leafValues></_>\n")
        out.append("      </weakClassifiers></_>\n")
    out.append("  </stages>\n  <features>\n")
    for f in used:
        x, y, w, h = (int(v) for v in features[f])
        out.append(f"    <_>\n      <rect>\n        {x} {y} {w} {h}</rect></_>\n")
    out.append("  </features></cascade>\n</opencv_storage>\n")
    return "".join(out)


def from_xml(path, features=None):
    """(cascade, features) of an LBP cascade XML that to_xml wrote (stumps
    or trees). Its renumbered features are mapped back to their indices in
    `features` (all_features() by default), so that training can go on
    from its stages."""
    features = all_features() if features is None else features
    index = {tuple(int(v) for v in f): i for i, f in enumerate(features)}
    root = ET.parse(path).getroot().find("cascade")
    if root is None or root.findtext("featureType", "").strip() != "LBP":
        raise ValueError(f"{path}: not an LBP cascade")
    cascade = Cascade(int(root.findtext("width")), int(root.findtext("height")))
    rects = [tuple(int(v) for v in f.findtext("rect").split()) for f in root.find("features")]
    missing = [r for r in rects if r not in index]
    if missing:
        raise ValueError(f"{path}: features {missing[:3]} are not among the window's features")
    for stage in root.find("stages"):
        weaks = []
        for weak in stage.find("weakClassifiers"):
            ints = [int(v) for v in weak.findtext("internalNodes").split()]
            leaves = [np.float32(v) for v in weak.findtext("leafValues").split()]
            nodes = []
            for k in range(0, len(ints), 11):
                left, right, f = ints[k:k + 3]
                words = [w & 0xFFFFFFFF for w in ints[k + 3:k + 11]]
                in_set = np.array([(words[c >> 5] >> (c & 31)) & 1 for c in range(256)], bool)
                nodes.append((index[rects[f]], in_set, left, right))
            if len(nodes) == 1 and nodes[0][2:] == (0, -1):
                weaks.append((nodes[0][0], nodes[0][1], leaves[0], leaves[1]))
            else:
                weaks.append(Tree(nodes, leaves))
        cascade.stages.append((np.float32(stage.findtext("stageThreshold")), weaks))
    return cascade, features
