"""Training plates whose characters are real glyphs from the glyph bank
(glyph_bank.py), for every position, the province included:

- on rendered plates: the renderer draws the bank's ink masks in place of
  its fonts (in the plate's own ink colour);
- on real plates: a training plate's characters are painted out (inpainted
  from the sheet around them) and new ones painted in its own ink colour.

Texts follow the plate grammar with every province equally likely
(plates.make_text), so a province seen on one real plate appears on many
training plates. A class without a real glyph is drawn from the fonts.
A share of plates has its province blurred, partly covered or cut off by
the plate's left edge, and keeps its full text: the reader should spread
its score where the province cannot be seen, not guess with confidence.

    nice -n 15 /usr/bin/python3 training/glyph_plates.py     # contact sheet under training/work/
"""

import argparse
import os
import sys

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checkpoints  # noqa: E402
import glyph_bank  # noqa: E402
import plates  # noqa: E402
import synthetic  # noqa: E402

# Share of the serial's characters of a real plate that are replaced (the
# province always is).
REPLACE_RATE = 0.5
# Real plates that take new glyphs are about level: the glyphs are pasted
# upright (tilt as glyph_bank measures it).
HOST_TILT = 0.1


def glyph_source(bank):
    """The renderer's glyph function: a random real glyph of the character,
    or None (the fonts) when the bank has none."""
    def pick(rng, char):
        masks = bank["glyphs"].get(char)
        return masks[int(rng.integers(len(masks)))] if masks else None
    return pick


def _replacement(rng, char):
    """A character of the same part of the table as char (province, letter,
    digit), drawn evenly; specials stay."""
    for part in (plates.PROVINCES, plates.LETTERS, plates.DIGITS):
        if char in part:
            return part[int(rng.integers(len(part)))]
    return char


def _paint_colour(image, ink, box):
    """The BGR colour of the paint in one character's box: its strongest
    ink, or the sheet's opposite where there is none."""
    x0, y0, x1, y1 = box
    region, ink = image[y0:y1, x0:x1], ink[y0:y1, x0:x1]
    strong = ink >= max(glyph_bank.INK, float(np.percentile(ink, 90)))
    if strong.any():
        return np.median(region[strong], 0).astype(np.float32)
    return (255 - np.median(region.reshape(-1, 3), 0)).astype(np.float32)


def repaint(image, box, char, mask):
    """The image with the character in box painted out (inpainted from the
    sheet around it) and mask painted in with the paint colour found there."""
    x0, y0, x1, y1 = box
    h, w = image.shape[:2]
    ink, _ = glyph_bank.ink_map(image)
    paint = _paint_colour(image, ink, box)
    old = np.zeros((h, w), np.uint8)
    pad = max(1, (x1 - x0) // 4)
    ys, xs = slice(max(0, y0 - 1), min(h, y1 + 1)), slice(max(0, x0 - pad), min(w, x1 + pad))
    old[ys, xs] = (ink[ys, xs] > glyph_bank.PAPER) * 255
    old = cv2.dilate(old, np.ones((3, 3), np.uint8))
    out = cv2.inpaint(image, old, 3, cv2.INPAINT_TELEA).astype(np.float32)
    plates.paste_character(out, mask, plates.character_box(char, mask, box), paint)
    return np.clip(out, 0, 255).astype(np.uint8)


def on_real_plate(rng, host, glyphs):
    """A real training plate (a glyph bank host) with its province and about
    half of the rest replaced by other characters: (image, text, boxes)."""
    image, text = host["image"], list(host["text"])
    for k, box in enumerate(host["boxes"]):
        if k == 0 or rng.random() < REPLACE_RATE:
            char = _replacement(rng, text[k])
            mask = glyphs(rng, char)
            if mask is None:
                mask = plates.font_glyph(rng, char)
            image = repaint(image, box, char, mask)
            text[k] = char
    return image, "".join(text), list(host["boxes"])


def damage(rng, image, box):
    """The plate with the character in box blurred, partly covered or cut
    off by the left edge: (image, columns cut from the left)."""
    x0, y0, x1, y1 = [int(round(v)) for v in box]
    w = x1 - x0
    kind = rng.integers(3)
    if kind == 0:
        out = image.copy()
        ys, xs = slice(max(0, y0 - 2), y1 + 2), slice(max(0, x0 - w // 4), x1 + w // 4)
        out[ys, xs] = cv2.GaussianBlur(out[ys, xs], (0, 0), rng.uniform(0.15, 0.35) * w)
        return out, 0
    if kind == 1:
        out = image.copy()
        cw, ch = int(w * rng.uniform(0.5, 1.0)), int((y1 - y0) * rng.uniform(0.4, 0.8))
        cx, cy = x0 + int(rng.integers(0, w - cw + 1)), y0 + int(rng.integers(0, y1 - y0 - ch + 1))
        colour = tuple(float(c) for c in (rng.uniform(0, 255, 3) if rng.random() < 0.5 else
                                          np.median(image[y0:y1, x0:x1].reshape(-1, 3), 0)))
        cv2.rectangle(out, (cx, cy), (cx + cw, cy + ch), colour, -1)
        return out, 0
    cut = x0 + int(w * rng.uniform(0.3, 0.7))
    return np.ascontiguousarray(image[:, cut:]), cut


def rendered_plate(rng, glyphs, damage_rate=0.0):
    """A rendered plate (plates.render_plate's dict) drawn with real glyphs,
    its province damaged at damage_rate."""
    plate = plates.render_plate(rng, glyphs=glyphs)
    if rng.random() < damage_rate:
        plate["image"], cut = damage(rng, plate["image"], plate["char_boxes"][0])
        if cut:
            boxes = [(x0 - cut, y0, x1 - cut, y1) for x0, y0, x1, y1 in plate["char_boxes"]]
            boxes[0] = (0,) + boxes[0][1:]
            plate["char_boxes"] = boxes
    return plate


def level_hosts(bank):
    return [h for h in bank["hosts"] if h["tilt"] <= HOST_TILT]


def real_plate(rng, bank, glyphs, damage_rate=0.0):
    """A real training plate with new real glyphs: (image, text)."""
    hosts = level_hosts(bank)
    host = hosts[int(rng.integers(len(hosts)))]
    image, text, boxes = on_real_plate(rng, host, glyphs)
    if rng.random() < damage_rate:
        image, _ = damage(rng, image, boxes[0])
    return image, text


def contact_sheet(rng, bank, rows=12, damage_rate=0.25):
    """Rendered glyph plates (left, as the reader gets them) beside real
    plates with new glyphs (right), each with its text drawn under it."""
    glyphs = glyph_source(bank)
    tiles = []
    for _ in range(rows):
        crop, text = synthetic.plate_crop(rng, rendered_plate(rng, glyphs, damage_rate))
        pair = [(crop, text), real_plate(rng, bank, glyphs, damage_rate)]
        tiles.append(np.hstack([_labelled(img, t) for img, t in pair]))
    return np.vstack(tiles)


def _labelled(image, text, size=(282, 72)):
    tile = np.full((size[1] + 24, size[0] + 8, 3), 255, np.uint8)
    tile[:size[1], 4:4 + size[0]] = cv2.resize(image, size, interpolation=cv2.INTER_LINEAR)
    pil = Image.fromarray(tile)
    ImageDraw.Draw(pil).text((6, size[1] + 2), text, fill=(0, 0, 0),
                             font=ImageFont.truetype(plates.CJK_FONTS[0], 18))
    return np.array(pil)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(checkpoints.WORK_DIR, "glyph_plates.png"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--damage-rate", type=float, default=0.25)
    args = ap.parse_args()
    sheet = contact_sheet(np.random.default_rng(args.seed), glyph_bank.load_or_build(), damage_rate=args.damage_rate)
    cv2.imwrite(args.out, sheet)
    print("contact sheet:", args.out)


if __name__ == "__main__":
    main()
