"""Gentle AdaBoost of categorical stumps on LBP codes, and the training of
one cascade stage to a hit rate and false-alarm target."""

import numpy as np

from .lbp import Tree


def code_histograms(codes_t, weights, values, chunk=256):
    """Per feature and code, the sums of weights and of weights * values.
    codes_t is (F, N) uint8; returns two (F, 256) float64 arrays."""
    nf, n = codes_t.shape
    sw = np.empty((nf, 256))
    swy = np.empty((nf, 256))
    wy = weights * values
    for s in range(0, nf, chunk):
        e = min(nf, s + chunk)
        idx = (codes_t[s:e].astype(np.intp) + (np.arange(e - s, dtype=np.intp) * 256)[:, None]).ravel()
        sw[s:e] = np.bincount(idx, np.tile(weights, e - s), (e - s) * 256).reshape(-1, 256)
        swy[s:e] = np.bincount(idx, np.tile(wy, e - s), (e - s) * 256).reshape(-1, 256)
    return sw, swy


def fit_stump(codes_t, weights, values, allowed=None):
    """Least-squares stump (Gentle AdaBoost's weak learner) on one feature's
    codes: codes are ordered by their mean value and split where the
    weighted squared error is lowest. Returns (feature, in_set, leaf_in,
    leaf_out) with float32 leaves."""
    sw, swy = code_histograms(codes_t, weights, values)
    mean = np.where(sw > 0, swy / np.maximum(sw, 1e-300), 0.0)
    order = np.argsort(-mean, axis=1, kind="stable")
    csw = np.take_along_axis(sw, order, 1).cumsum(1)[:, :-1]
    cswy = np.take_along_axis(swy, order, 1).cumsum(1)[:, :-1]
    tw, twy = sw.sum(1, keepdims=True), swy.sum(1, keepdims=True)
    rw, rwy = tw - csw, twy - cswy
    eps = 1e-12
    gain = cswy ** 2 / np.maximum(csw, eps) + rwy ** 2 / np.maximum(rw, eps)
    gain[(csw <= eps) | (rw <= eps)] = -1.0
    if allowed is not None:
        gain[~allowed] = -1.0
    f, k = np.unravel_index(np.argmax(gain), gain.shape)
    in_set = np.zeros(256, bool)
    in_set[order[f, :k + 1]] = True
    leaf_in = np.float32(cswy[f, k] / csw[f, k])
    leaf_out = np.float32(rwy[f, k] / rw[f, k])
    return int(f), in_set, leaf_in, leaf_out


def fit_tree2(codes_t, weights, values):
    """A depth-2 tree: a stump, then a stump of its own on each side of it.
    A window pays two evaluations, but on plates one such tree does the
    work of about three stumps. Returns (Tree, outputs on the samples)."""
    f, in_set, a, b = fit_stump(codes_t, weights, values)
    left = in_set[codes_t[f]]
    nodes, leaves = [(f, in_set, 1, 2)], []
    out = np.empty(codes_t.shape[1], np.float32)
    for side, parent_leaf in ((left, a), (~left, b)):
        idx = np.flatnonzero(side)
        first_leaf = len(leaves)
        sub = np.ascontiguousarray(codes_t[:, idx])
        if len(idx) == 0 or np.all(values[idx] == values[idx[0]]):
            # nothing to split: both leaves keep the parent's value
            cf, cset, ca, cb = f, in_set, parent_leaf, parent_leaf
        else:
            cf, cset, ca, cb = fit_stump(sub, weights[idx], values[idx])
        nodes.append((cf, cset, -first_leaf, -(first_leaf + 1)))
        leaves += [ca, cb]
        out[idx] = np.where(cset[codes_t[cf, idx]], ca, cb)
    return Tree(nodes, leaves), out


def _trimmed(weights, rate):
    """Indices of the heaviest samples that hold `rate` of the total weight."""
    order = np.argsort(-weights)
    keep = np.searchsorted(weights[order].cumsum(), rate * weights.sum()) + 1
    return np.sort(order[:max(keep, min(len(weights), 64))])


def stage_threshold(sums, min_hit_rate):
    """The stage sum that keeps min_hit_rate of windows whose sums are
    given, nudged down so that float32 rounding in OpenCV keeps them too."""
    ordered = np.sort(sums)
    thr = np.float32(ordered[int((1.0 - min_hit_rate) * len(ordered))])
    return thr, np.float32(thr - np.float32(1e-5))


def train_stage(pos_codes, neg_codes, min_hit_rate=0.995, max_false_alarm=0.5,
                max_weak=100, min_weak=1, trim_rate=0.95, hold_codes=None, depth=1, log=print):
    """Boosts stumps until the stage keeps min_hit_rate of the positives
    with at most max_false_alarm of the negatives. With hold_codes (positives
    the stumps never learn from), the threshold keeps min_hit_rate of those
    instead: a stage's hit rate on plates it has seen flatters it, and a
    cascade's overall hit rate is the product of its stages' true ones.
    depth 1 boosts stumps, depth 2 trees of three nodes (fit_tree2).
    Returns (threshold, weaks, hit_rate, false_alarm); hit_rate is measured
    on the held-aside positives when they are given."""
    if depth not in (1, 2):
        raise ValueError(f"weak classifiers of depth {depth} are not supported (1 or 2)")
    n_pos, n_neg = len(pos_codes), len(neg_codes)
    codes_t = np.ascontiguousarray(np.vstack([pos_codes, neg_codes]).T)
    hold_t = None if hold_codes is None else np.ascontiguousarray(hold_codes.T)
    y = np.concatenate([np.ones(n_pos), -np.ones(n_neg)])
    w = np.concatenate([np.full(n_pos, 0.5 / n_pos), np.full(n_neg, 0.5 / n_neg)])
    sums = np.zeros(n_pos + n_neg, np.float32)
    hold_sums = None if hold_t is None else np.zeros(hold_t.shape[1], np.float32)
    weaks = []
    for t in range(max_weak):
        sel = _trimmed(w, trim_rate)
        if depth == 1:
            f, in_set, a, b = fit_stump(codes_t[:, sel], w[sel], y[sel])
            weak = (f, in_set, a, b)
            h = np.where(in_set[codes_t[f]], a, b).astype(np.float32)
        else:
            weak, _ = fit_tree2(np.ascontiguousarray(codes_t[:, sel]), w[sel], y[sel])
            h = weak.values(codes_t.T)
            f = weak.nodes[0][0]
        sums += h
        weaks.append(weak)
        w *= np.exp(-y * h.astype(np.float64))
        w /= w.sum()
        if hold_sums is None:
            thr, cut = stage_threshold(sums[:n_pos], min_hit_rate)
            hit = float(np.mean(sums[:n_pos] >= cut))
        else:
            hold_sums += (np.where(in_set[hold_t[f]], a, b).astype(np.float32) if depth == 1
                          else weak.values(hold_codes))
            thr, cut = stage_threshold(hold_sums, min_hit_rate)
            hit = float(np.mean(hold_sums >= cut))
        fa = float(np.mean(sums[n_pos:] >= cut))
        log(f"    weak {t + 1:3d}: feature {f:5d}  hit {hit:.4f}  false alarm {fa:.4f}")
        if fa <= max_false_alarm and t + 1 >= min_weak:
            break
    return thr, weaks, hit, fa


def rejection_stage(pos_codes, neg_codes, max_loss=0.003):
    """A one-stump stage that only rejects: the feature and set of codes
    that turn away the most negatives while losing at most max_loss of the
    positives. Every window pays for the first stages, and one such stump
    rejects more per evaluation there than a boosted stage's stumps do.
    Codes are taken greedily by their ratio of negatives to positives.
    Returns (threshold, weaks, hit_rate, false_alarm) like train_stage."""
    ones_p, ones_n = np.ones(len(pos_codes)), np.ones(len(neg_codes))
    pc = code_histograms(np.ascontiguousarray(pos_codes.T), ones_p, ones_p)[0] / len(pos_codes)
    nc = code_histograms(np.ascontiguousarray(neg_codes.T), ones_n, ones_n)[0] / len(neg_codes)
    order = np.argsort(-(nc / (pc + 1e-9)), axis=1, kind="stable")
    lost = np.take_along_axis(pc, order, 1).cumsum(1)
    rejected = np.take_along_axis(nc, order, 1).cumsum(1)
    rejected[lost > max_loss] = 0.0
    k = rejected.argmax(1)
    f = int(rejected[np.arange(len(k)), k].argmax())
    in_set = np.zeros(256, bool)
    in_set[order[f, :k[f] + 1]] = True
    weaks = [(f, in_set, np.float32(-1.0), np.float32(1.0))]
    hit = float(1.0 - lost[f, k[f]])
    fa = float(1.0 - rejected[f, k[f]])
    return np.float32(0.0), weaks, hit, fa
