"""Shared pieces of the two segmentation-based networks: the character
segmenter (train_segmentation.py) and the character reader
(train_characters.py).

- plate_sample(): a rendered plate as the segmentation-based method sees it
  (140 x 36, camera-degraded, in slight perspective) with the centre of each
  character in plate pixels.
- The library's segmentation, in Python, step for step like the C++ code:
  window blobs, the seven-position template search, region refinement with
  Niblack thresholding, and character extraction. Training samples are cut
  exactly as the library will cut them at run time.
- The two architectures, as nn.Sequential models that caffe_export.export_sequential
  writes as Caffe networks.
"""

import os
import sys

import cv2
import numpy as np
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caffe_export  # noqa: E402
import plates  # noqa: E402
import synthetic  # noqa: E402

from library_facts import PLATE_SIZE  # noqa: E402
WINDOW_WIDTH = 20               # sliding window, columns
SCAN_WIDTH = 135                # windows end by this column
WINDOW_INPUT = (22, 22)         # blob size of the segmenter (w, h)
CHAR_INPUT = (14, 30)           # blob size of the character reader (w, h)
PADDING = 5                     # refinement padding

# Segmenter classes, in the order of its three scores.
SEG_LETTER_DIGIT, SEG_NONE, SEG_CHINESE = 0, 1, 2
SEG_CLASSES = 3
# The character reader scores the provinces, digits and letters of the table.
CHAR_CLASSES = plates.TABLE_RANGES["LETTER_LAST"] + 1

# Seven-character plate kinds and how often each is drawn. Blue plates
# dominate the traffic this system sees.
KINDS = ("blue", "yellow", "white_police", "learner", "trailer", "black")
KIND_RATES = (0.72, 0.12, 0.04, 0.04, 0.04, 0.04)


# --- synthetic plates --------------------------------------------------------

def plate_sample(rng, kind=None):
    """A rendered seven-character plate as the reader gets it, resized to
    140 x 36. Returns (BGR image, list of 7 characters, centres (7,) of the
    characters' x in plate pixels, boxes (7, 4) x0, y0, x1, y1)."""
    if kind is None:
        kind = KINDS[int(rng.choice(len(KINDS), p=KIND_RATES))]
    plate = plates.render_plate(rng, kind)
    img = plate["image"]
    H, W = img.shape[:2]

    # size of the plate in the camera image, and a small-scale copy to warp
    pw = rng.uniform(70, 200)
    ph = pw * H / float(W) * rng.uniform(0.88, 1.12)
    s = min(1.0, 1.5 * pw / W)
    small = cv2.resize(img, (max(2, int(W * s)), max(2, int(H * s))), interpolation=cv2.INTER_AREA)
    quad = synthetic.plate_quad(rng, pw, ph, angle_sd=3.0, shear_sd=0.1, corner_sd=0.03, side_view_rate=0.0)
    x0, y0 = quad.min(axis=0)
    x1, y1 = quad.max(axis=0)

    # crop margins as fractions of the plate: tight at the sides, looser
    # (or cutting in) above and below
    left = rng.uniform(-0.025, 0.05) * pw
    right = rng.uniform(-0.025, 0.05) * pw
    top = rng.uniform(-0.06, 0.15) * ph
    bottom = rng.uniform(-0.06, 0.15) * ph
    cx0, cy0 = x0 - left, y0 - top
    cw = int(np.ceil(x1 + right - cx0))
    ch = int(np.ceil(y1 + bottom - cy0))

    flat = np.array([[0, 0], [W, 0], [W, H], [0, H]], np.float32)
    to_crop = cv2.getPerspectiveTransform(flat, quad - np.array([cx0, cy0], np.float32))
    canvas = plates.background_patch(rng, ch, cw)
    cv2.warpPerspective(small, to_crop @ np.diag([W / small.shape[1], H / small.shape[0], 1.0]), (cw, ch),
                        dst=canvas, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_TRANSPARENT)
    canvas = plates.augment_photometric(rng, canvas)
    # the crops this reader sees are often small (about 94 x 24)
    if rng.random() < 0.6:
        lw = int(rng.uniform(70, 120))
        canvas = cv2.resize(canvas, (lw, max(8, int(lw * ch / float(cw)))), interpolation=cv2.INTER_AREA)
    out = cv2.resize(canvas, PLATE_SIZE, interpolation=cv2.INTER_LINEAR)

    boxes = np.array(plate["char_boxes"], np.float32)
    corners = np.stack([boxes[:, [0, 1]], boxes[:, [2, 1]], boxes[:, [2, 3]], boxes[:, [0, 3]]], axis=1)
    mapped = cv2.perspectiveTransform(corners.reshape(-1, 1, 2), to_crop).reshape(-1, 4, 2)
    mapped[..., 0] *= PLATE_SIZE[0] / float(cw)
    mapped[..., 1] *= PLATE_SIZE[1] / float(ch)
    out_boxes = np.concatenate([mapped.min(axis=1), mapped.max(axis=1)], axis=1)
    centres = mapped[..., 0].mean(axis=1)
    return out, list(plate["text"]), centres, out_boxes


# --- the library's segmentation, in Python --------------------------------

def window_blob(gray_window):
    """1 x 22 x 22 float32 input of the segmenter for one grey window."""
    return cv2.dnn.blobFromImage(gray_window, 1.0 / 255, WINDOW_INPUT, (0, 0, 0, 0), False, True)[0]


def char_blob(char_gray):
    """1 x 30 x 14 float32 input of the character reader."""
    return cv2.dnn.blobFromImage(char_gray, 1.0 / 255, CHAR_INPUT, (0, 0, 0, 0), False, True)[0]


def windows(plate_bgr):
    """The grey windows of the scan, left to right (x = 0 ... 115)."""
    gray = cv2.cvtColor(plate_bgr, cv2.COLOR_BGR2GRAY)
    h = gray.shape[0] - 1
    return [gray[0:h, x:x + WINDOW_WIDTH] for x in range(0, SCAN_WIDTH - WINDOW_WIDTH + 1)]


def avgfilter(values, window=5):
    kernel = cv2.getGaussianKernel(window, 3.0, cv2.CV_32F).ravel()
    src = np.asarray(values, np.float32).copy()
    n, r = len(src), window // 2
    out = np.zeros(n, np.float32)
    for i in range(n):
        acc = np.float32(0)
        for j in range(window):
            if i + j - r > 0 and i + j + r < n - 1:
                acc = np.float32(acc + src[i + j - r] * kernel[j])
        out[i] = acc
    return out


def template_match(respones, width=WINDOW_WIDTH):
    """Best seven window positions for a 3 x n response map (or None)."""
    engnum = avgfilter(respones[0])
    false = avgfilter(respones[1])
    ch = respones[2]
    del engnum  # smoothed like the library does, but never scored
    n = respones.shape[1]
    best, kept = np.float32(-10.0), None
    for start in range(0, 20, 2):
        for w in range(width - 5, width + 5):
            for interval in range(width // 2, width):
                p = [start]
                p.append(p[0] + w)
                p.append(p[1] + w + interval)
                p.append(p[2] + w)
                p.append(p[3] + w + 1)
                p.append(p[4] + w + 2)
                p.append(p[5] + w + 2)
                if p[6] >= n:
                    continue
                loss = np.float32(ch[p[0]] * np.float32(3.0)) - np.float32(
                    false[p[2]] + false[p[3]] + false[p[4]] + false[p[5]] + false[p[6]])
                if loss > best:
                    best, kept = loss, p
    return kept


def _box_from_center(cx, cy, left, right, top, bottom, size):
    w, h = size
    x1, y1 = max(cx - left, 0), max(cy - top, 0)
    x2, y2 = min(cx + right, w - 1), min(cy + bottom, h - 1)
    return (min(x1, x2), min(y1, y2), abs(x2 - x1), abs(y2 - y1))


def _box_padding(rect, left, right, top, bottom, size):
    x, y, w, h = rect
    return _box_from_center(x + (w >> 1), y + (h >> 1), (w >> 1) + left, (w >> 1) + right,
                            (h >> 1) + top, (h >> 1) + bottom, size)


def refine_region(gray, pts, padding=PADDING):
    """Character rectangles (x, y, w, h) for seven window positions."""
    rows, cols = gray.shape
    w = pts[5] - pts[4]
    rects = []
    for i, p in enumerate(pts):
        left = p if i == 0 else p - padding
        right = min(max(p + w + padding, 0), cols)
        left = min(max(left, 0), cols)
        roi = (left, 0, max(right - left, 0), rows - 1)
        if i == 0 or roi[2] == 0:
            rects.append(roi)
            continue
        strip = np.ascontiguousarray(gray[0:rows - 1, left:right])
        thres = cv2.ximgproc.niBlackThreshold(strip, 255, cv2.THRESH_BINARY, 15, 0.27,
                                              binarizationMethod=cv2.ximgproc.BINARIZATION_NIBLACK)
        contours, _ = cv2.findContours(thres, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
        bc = strip.shape[1] >> 1
        box, centre, dist = (0, 0, 0, 0), (0, 0), 2147483647
        for c in contours:
            bx, by, bw, bh = cv2.boundingRect(c)
            cx, cy = bx + (bw >> 1), by + (bh >> 1)
            d = (cx - bc) ** 2
            if d < dist and bh > rows >> 1:
                dist, centre, box = d, (cx, cy), (bx, by, bw, bh)
        size = (strip.shape[1], strip.shape[0])
        bh, bw = box[3], box[2]
        tall = (bh > 0) if bw == 0 else (np.float32(bh) / np.float32(bw) > 3.5)
        if tall and bw * bh <= 9:
            box = _box_from_center(centre[0], centre[1], 8, 8, (rows >> 1) - 3, (rows >> 1) - 2, size)
        elif i == len(pts) - 1:
            box = _box_padding(box, padding // 2, padding, padding // 2, padding // 2, size)
        else:
            box = _box_padding(box, padding, padding, padding, padding, size)
        rects.append((box[0] + left, box[1], box[2], box[3]))
    return rects


def extract_regions(plate_bgr, rects):
    """Grey, equalised character images (None for an empty rectangle)."""
    out = []
    for x, y, w, h in rects:
        if w <= 0 or h <= 0:
            out.append(None)
            continue
        g = cv2.cvtColor(plate_bgr[y:y + h, x:x + w], cv2.COLOR_BGR2GRAY)
        out.append(cv2.equalizeHist(g))
    return out


def segment(net, plate_bgr):
    """The library's segmentation of a 140 x 36 plate with an OpenCV
    segmenter network: seven rectangles, or [] when no placement fits."""
    blobs = np.stack([window_blob(w) for w in windows(plate_bgr)])
    net.setInput(blobs)
    respones = net.forward().reshape(len(blobs), SEG_CLASSES).T.astype(np.float32)
    pts = template_match(respones)
    if pts is None:
        return []
    return refine_region(cv2.cvtColor(plate_bgr, cv2.COLOR_BGR2GRAY), pts)


def ideal_positions(rng, centres, jitter=1.5):
    """Window positions a good template search would give for characters
    centred at centres: the window centred on each character, with jitter;
    the first on an even column as the search places it."""
    pts = [int(round(c - WINDOW_WIDTH / 2.0 + rng.normal(0, jitter))) for c in centres]
    pts[0] = int(min(18, max(0, 2 * round(pts[0] / 2.0))))
    # positions 5 and 6 fix the strip width: the template's pitch + 2
    pitch = int(round((centres[6] - centres[2]) / 4.0 + rng.normal(0, 0.7)))
    pts[5] = pts[4] + max(15, min(24, pitch)) + 2
    return pts


# --- networks ---------------------------------------------------------------

def segmenter_model():
    """22 x 22 grey window -> letter/digit, none, Chinese."""
    return nn.Sequential(
        nn.Conv2d(1, 16, 3), nn.BatchNorm2d(16), nn.ReLU(),         # 20 x 20
        nn.MaxPool2d(2, 2, ceil_mode=True),                          # 10 x 10
        nn.Conv2d(16, 32, 3), nn.BatchNorm2d(32), nn.ReLU(),        # 8 x 8
        nn.MaxPool2d(2, 2, ceil_mode=True),                          # 4 x 4
        nn.Flatten(),
        nn.Linear(32 * 4 * 4, 64), nn.ReLU(), nn.Dropout(0.2),
        nn.Linear(64, SEG_CLASSES))


def character_model():
    """30 x 14 grey character -> 65 table classes."""
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),    # 30 x 14
        nn.MaxPool2d(2, 2, ceil_mode=True),                                # 15 x 7
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),   # 15 x 7
        nn.MaxPool2d(2, 2, ceil_mode=True),                                # 8 x 4
        nn.Conv2d(32, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),   # 8 x 4
        nn.MaxPool2d(2, 2, ceil_mode=True),                                # 4 x 2
        nn.Flatten(),
        nn.Linear(64 * 4 * 2, 128), nn.ReLU(), nn.Dropout(0.3),
        nn.Linear(128, CHAR_CLASSES))


def export(model, kind, stem):
    """Writes a trained model as model/Segmentation or
    model/CharacterRecognization (Caffe, ending in a softmax)."""
    model.eval()
    if kind == "segmentation":
        return caffe_export.export_sequential(model, "Segmentation", (1, 1, 22, 22), stem, softmax=True)
    return caffe_export.export_sequential(model, "CharacterRecognization", (1, 1, 30, 14), stem, softmax=True)
