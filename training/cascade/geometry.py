"""Where the detector's box lies on a plate, and how detection widens it.

The cascade is trained to return a band as wide as the plate and a little
less than a quarter of that tall, centred on the characters. A Chinese plate
is 440 x 140 mm with 90 mm characters centred in it; detection widens the box
by 15 % of its width on each side and 25 % of its height above and below, so
in the 140 x 36 plate image the characters stand 90 / (1.5 x 440 x 9 / 40)
of 36 rows: about 22, safely over the 18 rows that the segmentation-based
method asks of a character.
"""

# Base window of the cascade: 40 x 9. Detection's smallest search window is
# 36 x 9, so it is scanned from scale 1.
WIN_W, WIN_H = 40, 9

PLATE_ASPECT = 440.0 / 140.0       # a whole plate, frame included


def character_band(cx, cy, plate_w):
    """(x, y, w, h) in float: the box the detector is taught to return for a
    level plate of width plate_w centred at (cx, cy)."""
    h = plate_w * WIN_H / WIN_W
    return cx - plate_w / 2.0, cy - h / 2.0, float(plate_w), h


def widen(box, rows, cols):
    """PlateDetection's widening of a detected box (x, y, w, h), in the same
    integer arithmetic: the margins are truncated products of the box as
    detected, x and y clamp at 0, and the far edges stop before the frame's
    last column and row."""
    x, y, w, h = (int(v) for v in box)
    add_w, add_h = int(w * 0.3), int(h * 0.5)
    add_x, add_y = int(w * 0.15), int(h * 0.25)
    x, y = max(0, x - add_x), max(0, y - add_y)
    h = h + add_h if y + h + add_h < rows - 1 else rows - y - 1
    w = w + add_w if x + w + add_w < cols - 1 else cols - x - 1
    return x, y, w, h

