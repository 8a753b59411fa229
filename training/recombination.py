"""Recombined real plates for the sequence reader: the network's own CTC
alignment of a crop's known text gives its characters' bounds, and the
letters and digits are put back in a new order (sometimes with one or two
from another crop), so a few hundred real crops stop standing for fixed
texts."""

import cv2
import numpy as np
import torch

import caffe_export
import library_inputs


def forced_alignment(log_probs, labels):
    """Best CTC path of `labels` through T x C log-probabilities (Viterbi):
    for each label, the (first, last) step that carries it."""
    T = log_probs.shape[0]
    ext = [library_inputs.BLANK]
    for c in labels:
        ext += [c, library_inputs.BLANK]
    S = len(ext)
    score = np.full((T, S), -np.inf)
    back = np.zeros((T, S), np.int64)
    score[0, 0] = log_probs[0, ext[0]]
    score[0, 1] = log_probs[0, ext[1]]
    for t in range(1, T):
        for s in range(S):
            options = [(score[t - 1, s], s)]
            if s >= 1:
                options.append((score[t - 1, s - 1], s - 1))
            if s >= 2 and ext[s] != library_inputs.BLANK and ext[s] != ext[s - 2]:
                options.append((score[t - 1, s - 2], s - 2))
            best, came = max(options)
            score[t, s] = best + log_probs[t, ext[s]]
            back[t, s] = came
    s = S - 1 if score[T - 1, S - 1] >= score[T - 1, S - 2] else S - 2
    spans = [[T, -1] for _ in labels]
    for t in range(T - 1, -1, -1):
        if s % 2 == 1:
            k = s // 2
            spans[k] = [min(spans[k][0], t), max(spans[k][1], t)]
        s = back[t, s]
    return spans


def span_centres(spans):
    """Centres of aligned spans as fractions of the plate's length: step t
    covers rows 4t..4t+3 of the 160-row blob, so its centre is (4t + 2) / 160."""
    return [((a + b) / 2.0 * 4 + 2) / 160.0 for a, b in spans]


def character_cuts(model, items):
    """For each real crop, the bounds of its letters and digits after the
    second character (len(text) - 1 fractions of the crop width: the left
    edge of the third character, the points between characters, the right
    edge of the last), from the model's alignment of the known text. Crops
    whose alignment is not a clean left-to-right sequence get None."""
    model.eval()
    cuts = []
    with torch.no_grad():
        for i in range(0, len(items), 64):
            chunk = items[i:i + 64]
            blobs = torch.stack([torch.from_numpy(library_inputs.sequence_blob(img)) for img, _ in chunk])
            logp = model(blobs)[:, :, :, 0].log_softmax(1).permute(0, 2, 1).numpy()   # N x T x C
            for lp, (_, text) in zip(logp, chunk):
                spans = forced_alignment(lp, library_inputs.encode(text))
                centres = span_centres(spans)
                if any(b < a for a, b in spans) or any(c1 <= c0 for c0, c1 in zip(centres, centres[1:])):
                    cuts.append(None)
                    continue
                pitch = float(np.median(np.diff(centres[2:])))
                mids = [(c0 + c1) / 2 for c0, c1 in zip(centres[2:], centres[3:])]
                cuts.append([max(0.0, centres[2] - pitch / 2)] + mids + [min(1.0, centres[-1] + pitch / 2)])
    caffe_export.train_mode(model)
    return cuts


def _body_pieces(img, cuts):
    """The letters and digits of a crop cut apart at `cuts`, with the head
    before them and the margin after them: (head, [pieces], tail)."""
    w = img.shape[1]
    xs = [int(round(f * w)) for f in cuts]
    return img[:, :xs[0]], [img[:, xs[k]:xs[k + 1]] for k in range(len(xs) - 1)], img[:, xs[-1]:]


def _matched_piece(piece, like):
    """`piece` from another crop, scaled to the height of `like` and given its
    colour statistics, so it sits in that crop without a visible seam."""
    h = like.shape[0]
    w = max(1, int(round(piece.shape[1] * h / float(piece.shape[0]))))
    piece = cv2.resize(piece, (w, h), interpolation=cv2.INTER_LINEAR).astype(np.float32)
    ref = like.astype(np.float32)
    mean, std = piece.reshape(-1, 3).mean(0), piece.reshape(-1, 3).std(0) + 1.0
    ref_mean, ref_std = ref.reshape(-1, 3).mean(0), ref.reshape(-1, 3).std(0) + 1.0
    return np.clip((piece - mean) / std * ref_std + ref_mean, 0, 255).astype(np.uint8)


def shuffle_characters(rng, img, text, cuts, donor=None, tail_cut=0.3):
    """A new real-looking plate from a real crop: the characters after the
    second (letters and digits) are cut apart at `cuts` and put back in a
    random order, so the crop no longer stands for one fixed text. The head
    (province, letter, dot) stays in place; the right margin too, or it is
    cut off so the last character touches the edge, as in tight crops. With
    a donor (img, text, cuts), one or two characters come from that crop.
    tail_cut is the share of results whose right margin is cut off."""
    head, pieces, tail = _body_pieces(img, cuts)
    body_text = list(text[2:])
    if any(p.shape[1] == 0 for p in pieces) or len(pieces) != len(body_text):
        return img, text
    if donor is not None:
        d_img, d_text, d_cuts = donor
        _, d_pieces, _ = _body_pieces(d_img, d_cuts)
        if len(d_pieces) == len(d_text) - 2 and all(p.shape[1] > 0 for p in d_pieces):
            for _ in range(int(rng.integers(1, 3))):
                k, j = int(rng.integers(len(pieces))), int(rng.integers(len(d_pieces)))
                pieces[k] = _matched_piece(d_pieces[j], pieces[k])
                body_text[k] = d_text[2 + j]
    order = rng.permutation(len(pieces))
    parts = [head] + [pieces[k] for k in order]
    if rng.random() >= tail_cut:
        parts.append(tail)
    return np.hstack(parts), text[:2] + "".join(body_text[k] for k in order)
