"""Where the segmentation-based method gives up on a character ("*"), on
real plates of one part: the crops, and the scene plates cut as the
pipeline cuts them for this method (detector band, widening, trim with its
margins), at their labelled boxes and with the detector's errors.

A character reads "*" when its rectangle holds 40 pixels or fewer. The
refinement step (segchars.refine_region) makes such a rectangle when the
character's strip is empty, or when Niblack thresholding of the strip
leaves no contour taller than half the plate image: the character is then
shorter than 18 of the 36 rows, or too faint or blurred to stand out. A
plate whose windows fit no seven-character placement reads nothing.

    /usr/bin/python3 training/star_causes.py [--part val] [--copies 5] [--segmenter model/Segmentation]
"""

import argparse
import collections
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import realdata  # noqa: E402
import segchars  # noqa: E402

CAUSES = ("empty strip", "no contour taller than half the plate", "rectangle of 40 pixels or fewer")


def plate_sets(part, copies):
    """{name: [(140 x 36 plate, text, colour)]} for the crops and scene plates."""
    def resized(img):
        return cv2.resize(img, library_facts.PLATE_SIZE, interpolation=cv2.INTER_LINEAR)

    crops = [(resized(realdata.read_image(path)), text) for path, text in realdata.crops(part)]
    at_boxes = library_inputs.scene_plates(part, margins=library_facts.BASED_MARGINS)
    with_errors = library_inputs.scene_plates(part, margins=library_facts.BASED_MARGINS,
                                              rng=np.random.default_rng(11), copies=copies)
    return {name: [(resized(img), text, realdata.plate_colour(img, text)) for img, text in items]
            for name, items in (("crops", crops), ("scene plates at their boxes", at_boxes),
                                (f"scene plates with the detector's errors (x{copies})", with_errors))}


def causes_of(segmenter, plate):
    """[(position, cause)] of the characters that read "*", or None when no
    placement fits."""
    rects = segchars.segment(segmenter, plate)
    if not rects:
        return None
    out = []
    for i, (x, y, w, h) in enumerate(rects):
        if w * h > 40:
            continue
        if w == 0:
            out.append((i, CAUSES[0]))
        elif i > 0 and y == 0 and w <= segchars.PADDING and h <= segchars.PADDING:
            # refinement found no tall contour and padded an empty box at the strip's corner
            out.append((i, CAUSES[1]))
        else:
            out.append((i, CAUSES[2]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--part", choices=realdata.PARTS, default="val")
    ap.add_argument("--copies", type=int, default=5, help="cuts of each scene plate with the detector's errors")
    ap.add_argument("--segmenter", default=library_facts.model_stem(library_facts.MODEL_DIR, "SEGMENTER"),
                    help="stem of the exported segmenter to measure")
    args = ap.parse_args()
    segmenter = cv2.dnn.readNetFromCaffe(args.segmenter + ".prototxt", args.segmenter + ".caffemodel")
    print(f"| {args.part} plates | plates | with \"*\" | no placement | \"*\" by position (0 = province) "
          f"| \"*\" by cause | plates with \"*\" by colour |")
    print("|---|---|---|---|---|---|---|")
    for name, items in plate_sets(args.part, args.copies).items():
        starred, unplaced = 0, 0
        by_pos, by_cause = collections.Counter(), collections.Counter()
        by_colour, totals = collections.Counter(), collections.Counter()
        for plate, _, colour in items:
            totals[colour] += 1
            causes = causes_of(segmenter, plate)
            if causes is None:
                unplaced += 1
                continue
            if causes:
                starred += 1
                by_colour[colour] += 1
            for pos, cause in causes:
                by_pos[pos] += 1
                by_cause[cause] += 1
        fmt = lambda c: ", ".join(f"{k}: {v}" for k, v in sorted(c.items())) or "none"  # noqa: E731
        colours = ", ".join(f"{c} {by_colour[c]} of {totals[c]}" for c in sorted(totals))
        print(f"| {name} | {len(items)} | {starred} ({100.0 * starred / max(len(items), 1):.1f} %) | {unplaced} "
              f"| {fmt(by_pos)} | {fmt(by_cause)} | {colours} |", flush=True)


if __name__ == "__main__":
    main()
