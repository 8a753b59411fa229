#!/usr/bin/python3
"""Windows of real plates for the character segmenter, labelled through the
plate reader's alignment.

The plates are those the segmentation-based method reads: the real crops
and the scene plates of one part (realdata.py), cut as the pipeline cuts
them for this method and resized to 140 x 36 (train_characters.real_plates).
The plate reader's CTC alignment of each plate's known text gives every
character's cell (glyph_bank.character_columns), and the middle of the ink
in the cell its centre; the windows of the library's scan are then
labelled from the centres exactly as train_segmentation labels the windows
of rendered plates. A plate the glyph bank would refuse (glyph_bank.cut_plate:
misread, badly spaced, faint, tilted, ...) gives no windows.

    nice -n 15 /usr/bin/python3 training/real_windows.py [--part val]
        [--segmenter model/Segmentation] [--aligner model/SegmentationFree]

prints how many plates were labelled or refused, the segmenter's window
accuracy on them, and how often its seven positions each hold their
character's centre. Samples are cached in training/work/.
"""

import argparse
import collections
import os
import sys

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkpoints  # noqa: E402
import glyph_bank  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import realdata  # noqa: E402
import segchars  # noqa: E402
import train_segmentation  # noqa: E402
from train_characters import real_plates  # noqa: E402

ALIGNER = glyph_bank.READER_STEM
SEGMENTER = library_facts.model_stem(library_facts.MODEL_DIR, "SEGMENTER")
CLASS_NAMES = {segchars.SEG_LETTER_DIGIT: "letter/digit", segchars.SEG_NONE: "none",
               segchars.SEG_CHINESE: "Chinese"}


def character_centres(plate, text, logp):
    """The x centres (140 x 36 plate pixels) of the characters of a plate
    from the aligner's T x C log-probabilities on it, or the reason the
    alignment is not trusted (str). A centre is the middle of the ink in the
    aligned cell across the character rows, a neighbour's stroke at the
    cell's edge left out: the middle of the character as the renderer places
    it, where the glyph bank's cells, moved onto the most ink, can take in
    the plate's frame beside the province."""
    glyphs, host = glyph_bank.cut_plate(plate, text, logp)
    if glyphs is None:
        return host
    ink, _ = glyph_bank.ink_map(plate)
    _, top, _, bottom = host["boxes"][0]
    w = plate.shape[1]
    centres = []
    for (a, b), (bx0, _, bx1, _) in zip(glyph_bank.character_columns(logp, text), host["boxes"]):
        x0, x1 = max(0, int(round(a * w))), min(w, int(round(b * w)))
        cols = np.nonzero(ink[top:bottom, x0:x1].max(0) > glyph_bank.INK)[0]
        if len(cols) == 0:
            centres.append((bx0 + bx1) / 2.0)
            continue
        cols = glyph_bank.without_edge_slivers(cols, x1 - x0)
        centres.append(x0 + (cols[0] + cols[-1] + 1) / 2.0)
    return np.array(centres)


def aligned(items, logps):
    """The plates of [(140 x 36 plate, text)] whose alignment is trusted,
    given the aligner's log-probabilities on each, with their characters'
    centres: ([(plate, text, centres)], {reason: plates refused})."""
    out, refused = [], collections.Counter()
    for (plate, text), logp in zip(items, logps):
        centres = character_centres(plate, text, logp)
        if isinstance(centres, str):
            refused[centres] += 1
        else:
            out.append((plate, text, centres))
    return out, dict(refused)


def aligned_plates(part, aligner=ALIGNER, copies=0):
    """aligned() of the real plates of one part (crops and scene plates;
    with copies, each scene plate cut that many times with the detector's
    errors)."""
    items = real_plates(part, scenes=True, copies=copies)
    logps = glyph_bank.reader_log_probs(glyph_bank.reader(aligner), [img for img, _ in items])
    plates, refused = aligned(items, logps)
    print("real %s plates: %d, refused: %s" % (
        part, len(items), ", ".join("%s %d" % kv for kv in sorted(refused.items())) or "none"), flush=True)
    return plates


def labelled_windows(rng, plates, per_plate=train_segmentation.PER_PLATE):
    """uint8 blobs (N, 22, 22) and labels (N,) of [(plate, text, centres)];
    per_plate as in train_segmentation.plate_windows (None: every labelled
    window)."""
    xs, ys = [], []
    for plate, text, centres in plates:
        for blob, label in train_segmentation.plate_windows(rng, plate, text, centres, per_plate):
            xs.append(blob)
            ys.append(label)
    if not xs:
        return np.zeros((0, 22, 22), np.uint8), np.zeros(0, np.int64)
    return np.stack(xs), np.array(ys, np.int64)


def samples(part, aligner=ALIGNER, copies=0, per_plate=train_segmentation.PER_PLATE, seed=5):
    """(x, y) windows of the aligned real plates of one part, cached by
    everything they are made from."""
    trimmer = library_facts.model_stem(library_facts.MODEL_DIR, "TRIMMER")
    settings = {"part": part, "copies": copies, "per_plate": per_plate, "seed": seed,
                "contents": realdata.part_contents(part),
                "aligner": checkpoints.file_digest(aligner + ".caffemodel"),
                "trimmer": checkpoints.file_digest(trimmer + ".caffemodel"),
                "code": [checkpoints.file_digest(m.__file__)
                         for m in (glyph_bank, segchars, train_segmentation, realdata, library_inputs)]
                + [checkpoints.file_digest(os.path.abspath(__file__))]}

    def make():
        x, y = labelled_windows(np.random.default_rng(seed), aligned_plates(part, aligner, copies), per_plate)
        print("real %s windows: %s" % (part, np.bincount(y, minlength=segchars.SEG_CLASSES)), flush=True)
        return x, y
    return checkpoints.load_or_make("segmentation_real", settings, make)


def placements(segmenter_stem, plates):
    """Share of the seven-character plates of [(plate, text, centres)] whose
    seven rectangles from the library's segmentation each hold their
    character's centre, and their number."""
    net = cv2.dnn.readNetFromCaffe(segmenter_stem + ".prototxt", segmenter_stem + ".caffemodel")
    good = n = 0
    for plate, text, centres in plates:
        if len(text) != 7:
            continue
        rects = segchars.segment(net, plate)
        n += 1
        good += int(len(rects) == 7 and all(x + 1 <= c <= x + w - 1 for (x, _, w, _), c in zip(rects, centres)))
    return good / float(max(n, 1)), n


def window_accuracy(segmenter_stem, x, y):
    """Overall and per-class share of windows (uint8 blobs) the exported
    segmenter labels right: (overall, {class: share})."""
    net = cv2.dnn.readNetFromCaffe(segmenter_stem + ".prototxt", segmenter_stem + ".caffemodel")
    pred = []
    for i in range(0, len(x), 512):
        net.setInput(x[i:i + 512, None].astype(np.float32) / 255.0)
        pred.append(net.forward().reshape(-1, segchars.SEG_CLASSES).argmax(1))
    pred = np.concatenate(pred) if pred else np.zeros(0, np.int64)
    per_class = {c: float((pred[y == c] == c).mean()) for c in range(segchars.SEG_CLASSES) if (y == c).any()}
    return float((pred == y).mean()) if len(y) else 0.0, per_class


def accuracy_line(segmenter_stem, part, aligner=ALIGNER):
    """One line: the segmenter's accuracy on every labelled window of the
    aligned real plates of a part, and its placements on those plates."""
    x, y = samples(part, aligner, per_plate=None)
    overall, per_class = window_accuracy(segmenter_stem, x, y)
    placed, n = placements(segmenter_stem, aligned_plates(part, aligner))
    return "real %s windows (%d): accuracy %.4f (%s); plates (%d) with all seven positions right %.3f" % (
        part, len(y), overall, ", ".join("%s %.4f" % (CLASS_NAMES[c], a) for c, a in sorted(per_class.items())),
        n, placed)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--part", choices=("train", "val"), default="val")
    ap.add_argument("--segmenter", default=SEGMENTER, help="stem of the exported segmenter to measure")
    ap.add_argument("--aligner", default=ALIGNER, help="stem of the exported plate reader that aligns the plates")
    args = ap.parse_args()
    torch.set_num_threads(1)
    print(accuracy_line(args.segmenter, args.part, args.aligner))


if __name__ == "__main__":
    main()
