"""Synthetic training samples for the trimmer and the readers: rendered
plates (plates.py) seen in perspective over real backgrounds, cut as the
reader receives them (plate_crop) or as the detector hands them to the
trimmer (detection_crop), and the detector's measured errors."""

import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plates  # noqa: E402
from cascade import geometry  # noqa: E402


def plate_quad(rng, pw, ph, angle_sd=4.0, shear_sd=0.12, corner_sd=0.04, side_view_rate=0.3):
    """Corners (4 x 2, clockwise from top-left) of a plate of pw x ph pixels
    after rotation, shear and perspective, centred on the origin. The
    spreads are the rotation in degrees, the shear, and the corners' own
    jitter as a share of the plate height."""
    quad = np.array([[-pw / 2, -ph / 2], [pw / 2, -ph / 2], [pw / 2, ph / 2], [-pw / 2, ph / 2]], np.float32)
    angle = np.deg2rad(rng.normal(0, angle_sd))
    shear = rng.normal(0, shear_sd)
    c, s = np.cos(angle), np.sin(angle)
    affine = np.array([[c, -s], [s, c]], np.float32) @ np.array([[1, shear], [0, 1]], np.float32)
    quad = quad @ affine.T
    quad += rng.normal(0, corner_sd * ph, quad.shape).astype(np.float32)   # perspective
    # a plate seen from the side is narrower at its far end
    if rng.random() < side_view_rate:
        k = rng.uniform(-0.12, 0.12) * ph
        quad[[1, 2], 1] += np.array([k, -k], np.float32)
    return quad


def _shrink(plate_img, width):
    """Scale the flat plate close to its final width before warping, so the
    warp samples it without aliasing."""
    h, w = plate_img.shape[:2]
    s = min(1.0, 1.5 * width / float(w))
    if s < 1.0:
        plate_img = cv2.resize(plate_img, (max(2, int(w * s)), max(2, int(h * s))), interpolation=cv2.INTER_AREA)
    return plate_img


def _warp_onto(rng, plate_img, quad, offset, canvas):
    """Draws the plate into canvas with its corners on quad + offset; returns
    the perspective matrix from plate pixels to canvas pixels."""
    h, w = plate_img.shape[:2]
    src = np.array([[0, 0], [w, 0], [w, h], [0, h]], np.float32)
    m = cv2.getPerspectiveTransform(src, quad + np.asarray(offset, np.float32))
    cv2.warpPerspective(plate_img, m, (canvas.shape[1], canvas.shape[0]), dst=canvas,
                        flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_TRANSPARENT)
    return m


def _occlude(rng, img):
    """A bar or blob across part of the image (a tow bar, a leaf, a hand)."""
    if rng.random() < 0.06:
        h, w = img.shape[:2]
        col = tuple(float(c) for c in rng.uniform(0, 255, 3))
        if rng.random() < 0.5:
            x = int(rng.integers(0, w))
            cv2.line(img, (x, 0), (x + int(rng.integers(-w // 8, w // 8 + 1)), h), col,
                     max(1, int(w * rng.uniform(0.01, 0.04))))
        else:
            cv2.circle(img, (int(rng.integers(w)), int(rng.choice([0, h]))),
                       int(h * rng.uniform(0.15, 0.35)), col, -1)
    return img


def plate_crop(rng, plate=None, positions=False):
    """A plate as the reader receives it: seen in perspective, cut out with
    uneven margins (a loose trim above and below, a few pixels at the
    sides), over a real background, degraded like a camera frame.
    Returns (BGR image of varying size, text), and with positions=True also
    each character's (left, centre, right) as fractions of the crop width."""
    if plate is None:
        plate = plates.render_plate(rng)
    img = plate["image"]
    pw = rng.uniform(70, 220)
    ph = pw * img.shape[0] / float(img.shape[1]) * rng.uniform(0.85, 1.15)
    small = _shrink(img, pw)
    # a tilted plate's ends reach past the detector's band above and below
    quad = plate_quad(rng, pw, ph, angle_sd=6.0) if rng.random() < 0.4 else plate_quad(rng, pw, ph)
    x0, y0 = quad.min(axis=0)
    x1, y1 = quad.max(axis=0)
    # margins as fractions of the plate size; negative cuts into the plate.
    # The detector's widened band leaves a few per cent above and below
    # (cascade/geometry.py), and cuts the corners off a tilted plate; merged
    # or offset boxes leave more.
    top = rng.uniform(-0.2, 0.15) * ph if rng.random() < 0.7 else rng.uniform(-0.06, 0.32) * ph
    bottom = rng.uniform(-0.2, 0.15) * ph if rng.random() < 0.7 else rng.uniform(-0.06, 0.32) * ph
    left = rng.uniform(-0.02, 0.07) * pw
    right = rng.uniform(-0.02, 0.07) * pw
    cx0, cy0 = x0 - left, y0 - top
    cw = int(np.ceil(x1 + right - cx0))
    ch = int(np.ceil(y1 + bottom - cy0))
    canvas = plates.background_patch(rng, ch, cw)
    m = _warp_onto(rng, small, quad, (-cx0, -cy0), canvas)
    canvas = _occlude(rng, canvas)
    fractions = None
    if positions:
        sx = small.shape[1] / float(img.shape[1])
        sy = small.shape[0] / float(img.shape[0])
        pts = []
        for x0b, y0b, x1b, y1b in plate["char_boxes"]:
            ym = (y0b + y1b) / 2.0 * sy
            pts += [(x0b * sx, ym), ((x0b + x1b) / 2.0 * sx, ym), (x1b * sx, ym)]
        xs = cv2.perspectiveTransform(np.array([pts], np.float32), m)[0, :, 0] / cw
        fractions = xs.reshape(-1, 3)
    # a camera-sized image, then the crop's own (often low) resolution
    canvas = plates.augment_photometric(rng, canvas)
    if rng.random() < 0.5:
        lw = int(rng.uniform(60, 140))
        canvas = cv2.resize(canvas, (lw, max(8, int(lw * ch / float(cw)))), interpolation=cv2.INTER_AREA)
    if positions:
        return canvas, plate["text"], fractions
    return canvas, plate["text"]


def detector_error(rng, cx, cy, plate_w):
    """(cx, cy, width) of the band the detector returns for a plate of width
    plate_w centred at (cx, cy): off in place and scale. Measured on the
    validation scenes, its width is a median 0.92 of the plate's (0.82 to
    1.06); now and then a neighbouring detection merges with it and the box
    grows to one side."""
    if rng.random() < 0.12:
        w = plate_w * rng.uniform(1.1, 1.6)
        return (cx + rng.uniform(-0.5, 0.5) * (w - plate_w),
                cy + rng.normal(0, 0.1) * w * geometry.WIN_H / geometry.WIN_W, w)
    w = plate_w * rng.normal(0.95, 0.07)
    return (cx + rng.normal(0, 0.03) * w, cy + rng.normal(0, 0.06) * w * geometry.WIN_H / geometry.WIN_W, w)


def detection_crop(rng, plate=None):
    """A crop as the detector hands it to the trimmer: the detector's band on
    the characters (cascade/geometry.py) widened by 15 % of its width on
    each side and 25 % of its height above and below, with jitter, cut from
    a scene. Returns (BGR crop, left, right)
    where left and right are the plate's edges as fractions of the crop
    width."""
    if plate is None:
        plate = plates.render_plate(rng)
    img = plate["image"]
    pw = rng.uniform(50, 240)
    ph = pw * img.shape[0] / float(img.shape[1]) * rng.uniform(0.85, 1.15)
    small = _shrink(img, pw)
    quad = plate_quad(rng, pw, ph)
    x0, y0 = quad.min(axis=0)
    x1, y1 = quad.max(axis=0)
    bx, by, dw, dh = geometry.character_band(*detector_error(rng, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0))
    cx0, cx1 = bx - 0.15 * dw, bx + dw + 0.15 * dw
    cy0, cy1 = by - 0.25 * dh, by + dh + 0.25 * dh
    cw, ch = int(round(cx1 - cx0)), int(round(cy1 - cy0))
    canvas = plates.background_patch(rng, ch, cw)
    # a car body: a flat band of colour around the plate, sometimes
    if rng.random() < 0.5:
        col = tuple(float(c) for c in rng.uniform(0, 255, 3))
        cv2.rectangle(canvas, (0, int(rng.uniform(0, 0.2) * ch)), (cw, int(rng.uniform(0.8, 1.0) * ch)), col, -1)
    _warp_onto(rng, small, quad, (-cx0, -cy0), canvas)
    canvas = _occlude(rng, canvas)
    canvas = plates.augment_photometric(rng, canvas)
    # edges measured at the plate's mid-height, as a person would label them
    left = (quad[0, 0] + quad[3, 0]) / 2 - cx0
    right = (quad[1, 0] + quad[2, 0]) / 2 - cx0
    return canvas, float(left / cw), float(right / cw)


def loader_options(workers):
    """DataLoader arguments for rendering in `workers` extra processes
    (0: in the training process)."""
    return {"num_workers": workers, "prefetch_factor": 4} if workers else {"num_workers": 0}
