"""Real character glyphs cut from the training plates, kept by class, for
rendering training plates whose characters are real lettering
(glyph_plates.py).

    nice -n 15 /usr/bin/python3 training/glyph_bank.py      # build or load the bank, print its report

The plate reader's own CTC alignment of each plate's known text (see
recombination.py) gives every character's centre along the plate; the
plate geometry (plates.layout) gives the character width from the spacing
of the centres; the rows of the characters come from the plate's ink. A
plate is skipped when the reader misreads it or its centres are not spaced
like a plate's, and a glyph when its ink does not fill the character rows
or when the reader does not read it painted into a clean rendered plate
(a half character, a neighbour's strokes or background cut by mistake).
The special characters (学, 警, ...) are too rare on the real plates to
check this way and keep the fonts.

Each glyph is an ink mask (uint8, 255 where the character's paint is),
cropped to its ink like the renderer's font glyphs. Each accepted plate is
also kept as a host: its image, text, character boxes and ink polarity, so
glyphs can be put on real plate backgrounds too.

Only the training parts are cut (realdata.py); the bank is cached under
training/work/, keyed by the reader, the trimmer, this file and the plates.
"""

import argparse
import collections
import hashlib
import os
import pickle
import sys

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkpoints  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import realdata  # noqa: E402
from recombination import forced_alignment, span_centres  # noqa: E402

READER_STEM = library_facts.model_stem(library_facts.MODEL_DIR, "SEQUENCE")
TRIMMER_STEM = library_facts.model_stem(library_facts.MODEL_DIR, "TRIMMER")

# How far a measured spacing between two character centres may stray from
# the plate's own, as a share of it: the steps are 1/40 of the plate.
SPACING_TOLERANCE = 0.3
# A character's cell is this much wider than the character, so an alignment
# a little off still holds the whole glyph; empty columns are cut away after.
CELL_SLACK = 1.15
# The ink may move a cell by up to this share of the character spacing: the
# alignment is good to a step, a fifth of the spacing on a low crop.
REFINE_SHARE = 0.25
# Mask levels: ink above INK, no ink below PAPER.
INK, PAPER = 0.5, 0.25
# Rows this full of ink are the plate's frame line, not characters.
FRAME_ROW = 0.85
# A glyph's ink must span this share of the character rows (all plate
# characters are full height).
MIN_GLYPH_HEIGHT = 0.7
# Grey levels between a plate's paint and its sheet below this are too faint
# to cut (dark or washed-out photographs).
MIN_CONTRAST = 40
# The line through the characters' ink centres may fall or rise by this
# share of a character's height from the first character to the last: more
# is a tilted plate, whose upright cells would cut slanted glyphs.
MAX_TILT = 0.25
# Share of a glyph's box that is ink: less is a smudge, more a blurred blob
# or a piece of frame (narrow glyphs such as "1" are all ink and exempt).
INK_SHARE = (0.12, 0.8)
NARROW = 0.35
# A glyph is kept when the reader gives its class at least this score in a
# clean rendered plate that carries it (read_in_clean_plates).
MIN_CLEAN_SCORE = 0.3


def plate_spacing(n_chars):
    """Spacing of neighbouring character centres on a plate of n_chars, and
    the character width and height, all relative to the spacing within the
    serial."""
    _, boxes = plates.layout(n_chars)
    centres = [(x0 + x1) / 2.0 for x0, _, x1, _ in boxes]
    pitch = centres[3] - centres[2]
    x0, y0, x1, y1 = boxes[0]
    return [(b - a) / pitch for a, b in zip(centres, centres[1:])], (x1 - x0) / pitch, (y1 - y0) / pitch


def character_columns(logp, text):
    """(left, right) fractions of the plate width of each character's cell,
    from T x C log-probabilities of the reader, or a reason why the plate's
    alignment is not to be trusted (str)."""
    if library_inputs.best_path_text(logp) != text:
        return "misread"
    if len(text) not in (7, 8):
        return "not a 7- or 8-character plate"
    spans = forced_alignment(logp, library_inputs.encode(text))
    if any(b < a for a, b in spans):
        return "unaligned"
    centres = np.array(span_centres(spans))
    gaps = np.diff(centres)
    expected, width, _ = plate_spacing(len(text))
    pitch = float(np.median(gaps[2:]))
    if pitch <= 0 or np.any(np.abs(gaps / (pitch * np.array(expected)) - 1) > SPACING_TOLERANCE):
        return "spacing"
    half = 0.5 * width * pitch * CELL_SLACK
    if centres[0] - half < -0.05 or centres[-1] + half > 1.05:
        return "outside the plate"
    return [(float(c - half), float(c + half)) for c in centres]


def contrast(image):
    """Grey levels between the plate's darkest and lightest few per cent."""
    low, high = np.percentile(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), (3, 97))
    return float(high - low)


def ink_map(image):
    """Float map in [0, 1], 1 on character paint, whichever the plate's
    polarity (light on blue and black plates, dark on the others): the paint
    is the minority of the plate, so the side of the median that reaches
    further is the ink. Also returns whether the ink is light."""
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32)
    low, mid, high = np.percentile(grey, (3, 50, 97))
    light = high - mid > mid - low
    if not light:
        grey, mid, high = 255 - grey, 255 - mid, 255 - low
    return np.clip((grey - mid) / max(high - mid, 1.0), 0, 1), bool(light)


def character_rows(ink, left, right):
    """(top, bottom) rows of the characters between columns left and right:
    from the middle row out, while rows hold ink but are not a frame line.
    None when the band is implausibly short."""
    h = ink.shape[0]
    rows = (ink[:, left:right] > INK).mean(1)
    middle = rows[h * 3 // 8:max(h * 5 // 8, h * 3 // 8 + 1)]
    floor = 0.35 * float(np.median(middle))
    top = bottom = h // 2
    while top > 0 and floor < rows[top - 1] < FRAME_ROW:
        top -= 1
    while bottom < h - 1 and floor < rows[bottom + 1] < FRAME_ROW:
        bottom += 1
    if floor <= 0 or bottom + 1 - top < 0.35 * h:
        return None
    return top, bottom + 1


def refine_columns(ink, xs, top, bottom, pitch_px):
    """Cells moved onto their characters' ink: each (x0, x1) is shifted by
    up to REFINE_SHARE of the spacing to where the character's box holds
    the most ink and the strips beside it (the gaps to the neighbours) the
    least, nearest the aligned place among equals. So a cell centred
    between the reader's steps still holds its whole character, and the
    province's is not drawn onto the plate's frame."""
    w = ink.shape[1]
    profile = np.concatenate([[0.0], np.cumsum(ink[top:bottom].sum(0))])

    def mass(a, b):
        return profile[min(w, max(0, b))] - profile[min(w, max(0, a))]

    reach = int(round(REFINE_SHARE * pitch_px))
    flank = max(1, int(round(0.1 * pitch_px)))    # half the gap between two characters
    out = []
    for x0, x1 in xs:
        inner = max(1, int(round((x1 - x0) / CELL_SLACK)))
        c0 = (x0 + x1 - inner) // 2

        def placed(o, a=c0, n=inner):
            return mass(a + o, a + o + n) - 2 * (mass(a + o - flank, a + o) + mass(a + o + n, a + o + n + flank)) \
                - 1e-3 * abs(o)

        best = max(range(-reach, reach + 1), key=placed)
        out.append((max(0, x0 + best), min(w, x1 + best)))
    return out


def plate_tilt(ink, xs, top, bottom):
    """How many rows the line through the characters' ink centres falls or
    rises from the first cell to the last."""
    rows = np.arange(top, bottom, dtype=np.float64)[:, None]
    centres = [float((ink[top:bottom, x0:x1] * rows).sum() / max(1e-6, ink[top:bottom, x0:x1].sum()))
               for x0, x1 in xs]
    middles = [(x0 + x1) / 2.0 for x0, x1 in xs]
    return abs(np.polyfit(middles, centres, 1)[0] * (middles[-1] - middles[0]))


def without_edge_slivers(ink_columns, width):
    """Ink columns without narrow runs at the cell's edges (a neighbour's
    stroke): a run that touches an edge, is at most a fifth of the cell and
    stands apart from the rest."""
    runs = np.split(ink_columns, np.nonzero(np.diff(ink_columns) > 1)[0] + 1)
    for end in (0, -1):
        if len(runs) > 1:
            run = runs[end]
            touches = run[0] == 0 if end == 0 else run[-1] == width - 1
            if touches and len(run) <= width / 5.0:
                runs.pop(end)
    return np.concatenate(runs)


def glyph_mask(cell):
    """The ink mask of one character cell (float [0, 1]) cropped to its ink,
    as uint8; None when the ink does not fill the character rows."""
    cols = np.nonzero(cell.max(0) > INK)[0]
    if len(cols) == 0:
        return None
    cols = without_edge_slivers(cols, cell.shape[1])
    cell = cell[:, cols[0]:cols[-1] + 1]
    rows = np.nonzero(cell.max(1) > INK)[0]
    if rows[-1] + 1 - rows[0] < MIN_GLYPH_HEIGHT * cell.shape[0]:
        return None
    cell = cell[rows[0]:rows[-1] + 1]
    share = (cell > INK).mean()
    if cell.shape[1] >= NARROW * cell.shape[0] and not INK_SHARE[0] <= share <= INK_SHARE[1]:
        return None
    return np.round(np.clip((cell - PAPER) / (1 - PAPER), 0, 1) * 255).astype(np.uint8)


def cut_plate(image, text, logp):
    """The glyphs of one plate from the reader's T x C log-probabilities on
    it: ([(character, mask)], host) where host is a dict of the plate
    (image, text, boxes in pixels (x0, y0, x1, y1) per character without the
    slack, light_ink, tilt as a share of a character's height), or (None,
    reason)."""
    columns = character_columns(logp, text)
    if isinstance(columns, str):
        return None, columns
    if contrast(image) < MIN_CONTRAST:
        return None, "faint"
    ink, light = ink_map(image)
    w = image.shape[1]
    xs = [(max(0, int(round(a * w))), min(w, int(round(b * w)))) for a, b in columns]
    band = character_rows(ink, xs[0][0], xs[-1][1])
    if band is None:
        return None, "no character rows"
    top, bottom = band
    pitch_px = (columns[3][0] - columns[2][0]) * w
    xs = refine_columns(ink, xs, top, bottom, pitch_px)
    tilt = plate_tilt(ink, xs, top, bottom) / (plate_spacing(len(text))[2] * pitch_px)
    if tilt > MAX_TILT:
        return None, "tilted"
    glyphs, boxes = [], []
    for ch, (x0, x1) in zip(text, xs):
        mask = glyph_mask(ink[top:bottom, x0:x1])
        if mask is not None:
            glyphs.append((ch, mask))
        margin = (x1 - x0) * (1 - 1 / CELL_SLACK) / 2
        boxes.append((int(round(x0 + margin)), top, int(round(x1 - margin)), bottom))
    return glyphs, {"image": image, "text": text, "boxes": boxes, "light_ink": light, "tilt": float(tilt)}


def reader(stem=READER_STEM):
    """The exported plate reader as a PyTorch model (eval mode)."""
    from train_sequence import load_exported   # train_sequence reads the bank: imported here, not at the top
    return load_exported(stem)


def reader_log_probs(model, images):
    """N x T x C log-probabilities of the reader on plate images."""
    out = []
    with torch.no_grad():
        for i in range(0, len(images), 64):
            blobs = torch.stack([torch.from_numpy(library_inputs.sequence_blob(img)) for img in images[i:i + 64]])
            out.append(model(blobs)[:, :, :, 0].log_softmax(1).permute(0, 2, 1).numpy())
    return np.concatenate(out) if out else np.zeros((0, 40, library_inputs.BLANK + 1))


def test_plate(rng, char, mask):
    """A clean rendered blue plate with the glyph painted white in place of
    its province (for a province) or its fourth character: (image, text,
    position). The plate's other characters are in the fonts."""
    plate = plates.render_plate(rng, "blue")
    k = 0 if char in plates.PROVINCES else 3
    image = plate["image"]
    grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    sheet = np.median(image[grey <= np.percentile(grey, 50)], 0)
    paint = np.median(image[grey >= np.percentile(grey, 95)], 0)
    canvas = image.astype(np.float32)
    x0, y0, x1, y1 = plate["char_boxes"][k]
    canvas[y0:y1, x0:x1] = sheet
    plates.paste_character(canvas, mask, plates.character_box(char, mask, (x0, y0, x1, y1)), paint)
    text = plate["text"][:k] + char + plate["text"][k + 1:]
    return np.clip(canvas, 0, 255).astype(np.uint8), text, k


def read_in_clean_plates(model, cut, seed=0):
    """For each (character, mask), the reader's score of the character where
    it aligns in a clean rendered plate that carries the glyph (test_plate):
    a glyph cut wrongly (half a character, a neighbour's strokes, the
    background) is not read there."""
    rng = np.random.default_rng(seed)
    tests = [test_plate(rng, ch, mask) for ch, mask in cut]
    images = [cv2.resize(img, (img.shape[1] // 3, img.shape[0] // 3), interpolation=cv2.INTER_AREA)
              for img, _, _ in tests]
    scores = []
    for (_, text, k), logp in zip(tests, reader_log_probs(model, images)):
        labels = library_inputs.encode(text)
        first, last = forced_alignment(logp, labels)[k]
        scores.append(float(np.exp(logp[first:last + 1, labels[k]].max())) if last >= first else 0.0)
    return scores


def build(model, items):
    """The bank of [(image, text)]: {"glyphs": {character: [mask]},
    "hosts": [host], "skipped": {reason: plates}, "unread": glyphs the
    reader does not read in a clean plate, "plates": n}."""
    cut, hosts, skipped = [], [], collections.Counter()
    for (image, text), logp in zip(items, reader_log_probs(model, [img for img, _ in items])):
        glyphs, host = cut_plate(image, text, logp)
        if glyphs is None:
            skipped[host] += 1
            continue
        cut += [(ch, mask) for ch, mask in glyphs if ch in plates.PROVINCES or ch in plates.ALNUM]
        hosts.append(host)
    bank = collections.defaultdict(list)
    for (ch, mask), score in zip(cut, read_in_clean_plates(model, cut)):
        if score >= MIN_CLEAN_SCORE:
            bank[ch].append(mask)
    return {"glyphs": dict(bank), "hosts": hosts, "skipped": dict(skipped),
            "unread": len(cut) - sum(len(v) for v in bank.values()), "plates": len(items)}


def training_plates(trimmer_stem=TRIMMER_STEM):
    """The training crops and the training scenes' plates, the scene plates
    cut at their labelled boxes as the pipeline cuts them (band, widening,
    trimmer). [(image, text)]"""
    items = [(realdata.read_image(p), t) for p, t in realdata.crops("train")]
    if os.path.exists(os.path.join(realdata.SCENES_DIR, "groundtruth.json")):
        items += library_inputs.scene_plates("train", trimmer_stem)
    return items


def load_or_build(reader_stem=READER_STEM, trimmer_stem=TRIMMER_STEM):
    """The bank of the training plates, from the cache when nothing it is
    made from has changed."""
    key = hashlib.sha1(repr([
        checkpoints.file_digest(reader_stem + ".caffemodel"), checkpoints.file_digest(trimmer_stem + ".caffemodel"),
        checkpoints.file_digest(os.path.abspath(__file__)), checkpoints.file_digest(plates.__file__),
        checkpoints.file_digest(realdata.__file__), checkpoints.file_digest(library_inputs.__file__),
        realdata.part_contents("train")]).encode("utf-8")).hexdigest()[:12]
    path = os.path.join(checkpoints.WORK_DIR, "glyph_bank_%s.pkl" % key)
    if os.path.exists(path):
        with open(path, "rb") as f:
            return pickle.load(f)
    bank = build(reader(reader_stem), training_plates(trimmer_stem))
    os.makedirs(checkpoints.WORK_DIR, exist_ok=True)
    with open(path + ".part", "wb") as f:
        pickle.dump(bank, f)
    os.replace(path + ".part", path)
    return bank


def report(bank):
    """Lines: plates used and skipped, glyphs per class by part of the
    character table, and the classes with none (they keep the fonts)."""
    glyphs = bank["glyphs"]
    lines = ["plates: %d, cut: %d, skipped: %s; glyphs the reader does not read in a clean plate: %d" % (
        bank["plates"], len(bank["hosts"]), ", ".join("%s %d" % kv for kv in sorted(bank["skipped"].items())) or "none",
        bank["unread"])]
    for name, part in (("provinces", plates.PROVINCES), ("digits", plates.DIGITS), ("letters", plates.LETTERS),
                       ("special", plates.CH_PLATE_CODE[plates.TABLE_RANGES["SPECIAL_FIRST"]:])):
        have = [c for c in part if glyphs.get(c)]
        lines.append("%s: %d of %d classes have real glyphs (%d glyphs): %s" % (
            name, len(have), len(part), sum(len(glyphs[c]) for c in have),
            " ".join("%s %d" % (c, len(glyphs[c])) for c in have)))
        missing = [c for c in part if not glyphs.get(c)]
        if missing:
            lines.append("  no real glyph (rendered fonts only): %s" % " ".join(missing))
    return lines


def contact_sheet(bank, per_class=12, cell=(24, 48)):
    """A grey image of up to per_class glyphs of every class that has any,
    one row per class."""
    classes = [c for c in plates.CH_PLATE_CODE if bank["glyphs"].get(c)]
    sheet = np.full((len(classes) * (cell[1] + 4) + 4, per_class * (cell[0] + 4) + 4), 128, np.uint8)
    for r, c in enumerate(classes):
        for k, mask in enumerate(bank["glyphs"][c][:per_class]):
            y, x = 4 + r * (cell[1] + 4), 4 + k * (cell[0] + 4)
            sheet[y:y + cell[1], x:x + cell[0]] = cv2.resize(mask, cell, interpolation=cv2.INTER_LINEAR)
    return sheet


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reader", default=READER_STEM, help="stem of the exported reader that aligns the plates")
    ap.add_argument("--sheet", default=os.path.join(checkpoints.WORK_DIR, "glyph_bank.png"),
                    help="where to write a contact sheet of the glyphs")
    args = ap.parse_args()
    torch.set_num_threads(1)
    bank = load_or_build(args.reader)
    print("\n".join(report(bank)))
    cv2.imwrite(args.sheet, contact_sheet(bank))
    print("contact sheet:", args.sheet)


if __name__ == "__main__":
    main()
