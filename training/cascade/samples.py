"""Training windows for the plate cascade.

Positives are grey base-size windows on a plate's character band (as wide
as the plate, centred on it; see geometry.py), cut the way detection sees them: the frame is scaled down with linear interpolation (as
cv::CascadeClassifier scales its image) until the window is the base size.
Sources: real plates from the training half of the labelled scenes (with
random tilt, scale, shift and camera degradation), the real plate crops,
rendered plates pasted over the real plates of those scenes, and rendered
plates on photographs.

Negatives are windows of photographs (Debian wallpaper packages) and of the
training scenes away from their plates; after the first stage they are
mined with the partial cascade itself.
"""

import glob
import os
import sys

import cv2
import numpy as np

from . import geometry, lbp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import eval_scenes  # noqa: E402  (OpenCV's scan, counted)
import plates  # noqa: E402  (training/plates.py, the shared renderer)
import realdata  # noqa: E402
from realdata import plate_pose, read_image  # noqa: E402

# window height over width: the band the detector returns
BAND = lbp.WIN_H / float(lbp.WIN_W)
WALLPAPER_GLOBS = ("/usr/share/wallpapers/*/contents/images/*.jpg",
                   "/usr/share/wallpapers/*/contents/images/*.png",
                   "/usr/share/backgrounds/**/*.jpg",
                   "/usr/share/backgrounds/**/*.png",
                   "/usr/share/backgrounds/**/*.webp")


def cut_window(image, cx, cy, plate_w, angle, tilt=0.0, fill=0.93, dx=0.0, dy=0.0,
               rng=None, degrade=False, small_w=None):
    """A WIN_W x WIN_H grey window on a plate of width plate_w centred at
    (cx, cy) and tilted by `angle` degrees (clockwise, as rotated rectangles
    give it), turned so that it shows a tilt of `tilt` degrees. The plate
    fills `fill` of the window's width; dx, dy shift the window by those
    fractions of its width and height. small_w, when smaller than plate_w,
    first shrinks the plate to that many pixels wide (and compresses it)."""
    ws = plate_w / fill
    hs = ws * lbp.WIN_H / lbp.WIN_W
    s = ws / lbp.WIN_W
    rw, rh = int(np.ceil(ws * 1.6)) + 2, int(np.ceil(hs * 2.0)) + 2
    m = cv2.getRotationMatrix2D((cx, cy), angle - tilt, 1.0)
    m[0, 2] += rw / 2.0 - (cx + dx * ws)
    m[1, 2] += rh / 2.0 - (cy + dy * hs)
    region = cv2.warpAffine(image, m, (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    if small_w and small_w < plate_w:
        # what a camera gives of a distant plate: few pixels, compressed
        f = small_w / plate_w
        region = cv2.resize(region, (max(1, int(round(rw * f))), max(1, int(round(rh * f)))),
                            interpolation=cv2.INTER_AREA)
        ok, jpg = cv2.imencode(".jpg", region, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(35, 90))])
        region = cv2.imdecode(jpg, cv2.IMREAD_UNCHANGED)
        rh, rw = region.shape[:2]
        s *= f
    if degrade:
        region = plates.augment_photometric(rng, region)
    grey = cv2.cvtColor(region, cv2.COLOR_BGR2GRAY) if region.ndim == 3 else region
    sw, sh = max(lbp.WIN_W, int(round(rw / s))), max(lbp.WIN_H, int(round(rh / s)))
    small = cv2.resize(grey, (sw, sh), interpolation=cv2.INTER_LINEAR_EXACT)
    x0, y0 = (sw - lbp.WIN_W) // 2, (sh - lbp.WIN_H) // 2
    return small[y0:y0 + lbp.WIN_H, x0:x0 + lbp.WIN_W].copy()


class Spread:
    """How far the positives reach beyond a level plate seen close up: a
    share shown as a distant plate (few pixels, compressed) and a share
    tilted beyond TILT degrees. Every window pays for the spread: with 30 %
    of the positives 40-80 pixels wide and 20 % tilted up to 15 degrees, a
    first stage that keeps 99.5 % of unseen plates needed 26 stumps instead
    of 14. The default (none) is the shipped detector's."""
    small_share = 0.0
    small_widths = (50.0, 80.0)
    wide_tilt_share = 0.0
    wide_tilt = 12.0


TILT = 8.0


def _tilt(rng):
    if Spread.wide_tilt_share > 0 and rng.random() < Spread.wide_tilt_share:
        return float(rng.choice((-1, 1)) * rng.uniform(TILT, Spread.wide_tilt))
    return float(rng.uniform(-TILT, TILT)) if rng.random() < 0.7 else 0.0


def _jitter(rng):
    """Random window placement on a plate: tilt, fill, shift, size. Detection
    scans scales 1.1 apart, so the plate fills 88 to 100 % of a window: a
    window that cuts off the plate's ends is not a positive, or the boxes
    that detection merges come out narrower than the plate."""
    placement = dict(tilt=_tilt(rng), fill=float(rng.uniform(0.88, 1.0)),
                     dx=float(rng.uniform(-0.03, 0.03)), dy=float(rng.uniform(-0.06, 0.06)))
    if Spread.small_share > 0 and rng.random() < Spread.small_share:
        placement["small_w"] = float(rng.uniform(*Spread.small_widths))
    return placement


def scene_positives(rng, names, groundtruth, per_plate):
    out = []
    for name in names:
        img = read_image(os.path.join(realdata.SCENES_DIR, name))
        for p in groundtruth[name]:
            cx, cy, pw, ph, a = plate_pose(p)
            for _ in range(per_plate):
                out.append(cut_window(img, cx, cy, pw, a, rng=rng, degrade=rng.random() < 0.6, **_jitter(rng)))
    return out


def crop_positives(rng, part, per_crop):
    """Windows on the real plate crops of one part. A crop is a whole plate,
    frame included, stretched to 94 x 24: its true shape is restored first,
    and its borders are repeated outwards for windows a little wider than
    the plate."""
    out = []
    for path, _ in realdata.crops(part):
        img = read_image(path)
        w = img.shape[1]
        img = cv2.resize(img, (w, int(round(w / geometry.PLATE_ASPECT))), interpolation=cv2.INTER_LINEAR)
        pad = int(w * 0.2)
        img = cv2.copyMakeBorder(img, pad, pad, pad, pad, cv2.BORDER_REPLICATE)
        for _ in range(per_crop):
            out.append(cut_window(img, img.shape[1] / 2.0, img.shape[0] / 2.0, w, 0.0,
                                  rng=rng, degrade=rng.random() < 0.6, **_jitter(rng)))
    return out


def _paste(canvas, plate_img, quad, rng):
    """Warps the flat plate onto quad (4 corners, TL TR BR BL) of canvas."""
    h, w = plate_img.shape[:2]
    src = np.float32([[0, 0], [w, 0], [w, h], [0, h]])
    m = cv2.getPerspectiveTransform(src, np.float32(quad))
    size = (canvas.shape[1], canvas.shape[0])
    warped = cv2.warpPerspective(plate_img, m, size, flags=cv2.INTER_AREA, borderMode=cv2.BORDER_REPLICATE)
    mask = cv2.warpPerspective(np.full((h, w), 255, np.uint8), m, size, flags=cv2.INTER_LINEAR)
    mask = cv2.GaussianBlur(mask, (3, 3), 0).astype(np.float32) / 255.0
    if canvas.ndim == 3:
        mask = mask[..., None]
    return (canvas * (1 - mask) + warped * mask).astype(np.uint8)


def _quad(cx, cy, w, h, angle, rng, persp=0.04):
    c, s = np.cos(np.radians(angle)), np.sin(np.radians(angle))
    pts = []
    for ux, uy in ((-0.5, -0.5), (0.5, -0.5), (0.5, 0.5), (-0.5, 0.5)):
        px = ux * w + rng.uniform(-persp, persp) * w
        py = uy * h + rng.uniform(-persp, persp) * h
        pts.append((cx + c * px - s * py, cy + s * px + c * py))
    return pts


# Plate kinds drawn for the detector's rendered positives, and how often:
# the kinds a vehicle park's gate sees. The rarer kinds make every stump
# weaker for little gain.
DETECTOR_KINDS = (("blue", 0.62), ("yellow", 0.22), ("green", 0.16))


def _gate_plate(rng):
    kinds, rates = zip(*DETECTOR_KINDS)
    return plates.render_plate(rng, kinds[int(rng.choice(len(kinds), p=rates))])["image"]


def rendered_on_scenes(rng, names, groundtruth, count):
    """Rendered plates laid over the real plates of the training scenes:
    real bumpers and grilles around plates of every kind."""
    jobs = [(n, p) for n in names for p in groundtruth[n]]
    cache = {}
    out = []
    for i in range(count):
        name, p = jobs[int(rng.integers(len(jobs)))]
        if name not in cache:
            cache.clear()
            cache[name] = read_image(os.path.join(realdata.SCENES_DIR, name))
        img = cache[name]
        cx, cy, pw, ph, a = plate_pose(p)
        plate = _gate_plate(rng)
        ph = pw * plate.shape[0] / plate.shape[1]
        # crop around the plate first so the paste stays cheap
        r = int(pw * 1.1) + 4
        x0, y0 = int(max(0, cx - r)), int(max(0, cy - r))
        sub = img[y0:int(cy + r), x0:int(cx + r)].copy()
        sub = _paste(sub, plate, _quad(cx - x0, cy - y0, pw, ph, a, rng), rng)
        out.append(cut_window(sub, cx - x0, cy - y0, pw, a, rng=rng, degrade=True, **_jitter(rng)))
    return out


def rendered_on_photos(rng, count):
    out = []
    for i in range(count):
        plate = _gate_plate(rng)
        if Spread.small_share > 0:
            pw = float(rng.uniform(45, 80) if rng.random() < Spread.small_share else rng.uniform(80, 220))
        else:
            pw = float(rng.uniform(60, 220))
        ph = pw * plate.shape[0] / plate.shape[1]
        cw, ch = int(pw * 2.2), int(pw * 1.2)
        canvas = plates.background_patch(rng, ch, cw)
        a = float(rng.uniform(-12, 12))
        if rng.random() < 0.5:
            # a dark or bright holder frame around the plate
            colour = tuple(float(v) for v in rng.uniform(0, 255, 3)) if rng.random() < 0.5 else (20, 20, 20)
            q = np.int32(_quad(cw / 2, ch / 2, pw * 1.08, ph * 1.2, a, rng, 0.0))
            cv2.fillConvexPoly(canvas, q, colour)
        canvas = _paste(canvas, plate, _quad(cw / 2, ch / 2, pw, ph, a, rng), rng)
        out.append(cut_window(canvas, cw / 2, ch / 2, pw, a, rng=rng, degrade=True, **_jitter(rng)))
    return out


# --- negatives ---------------------------------------------------------------

def wallpaper_paths():
    """One picture per wallpaper theme (the themes ship several sizes)."""
    themes = {}
    for pattern in WALLPAPER_GLOBS:
        for path in glob.glob(pattern, recursive=True):
            if "screenshot" in os.path.basename(path):
                continue
            themes.setdefault(os.path.dirname(path), []).append(path)
    picks = []
    for folder in sorted(themes):
        if "/contents/images" in folder:
            picks.append(sorted(themes[folder], key=os.path.getsize)[-1])
        else:
            picks.extend(sorted(themes[folder]))
    return picks


class NegativeImage:
    """A grey picture to mine windows from, with the windows to avoid."""

    def __init__(self, grey, avoid=()):
        self.grey = grey
        self.avoid = np.array(avoid, np.float64).reshape(-1, 4)

    def allowed(self, rects):
        """Rects (x, y, w, h) in this image's coordinates that overlap no
        plate by more than IoU 0.3: a window that shows most of a plate is
        neither a plate nor a background."""
        rects = np.asarray(rects, np.float64).reshape(-1, 4)
        ok = np.ones(len(rects), bool)
        for ax, ay, aw, ah in self.avoid:
            ix = np.clip(np.minimum(rects[:, 0] + rects[:, 2], ax + aw) - np.maximum(rects[:, 0], ax), 0, None)
            iy = np.clip(np.minimum(rects[:, 1] + rects[:, 3], ay + ah) - np.maximum(rects[:, 1], ay), 0, None)
            inter = ix * iy
            iou = inter / (rects[:, 2] * rects[:, 3] + aw * ah - inter)
            ok &= iou <= 0.3
        return ok


def negative_images(scene_names, groundtruth, max_side=1600):
    out = []
    for path in wallpaper_paths():
        img = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        if img is None:
            continue
        s = min(1.0, max_side / max(img.shape))
        out.append(NegativeImage(cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)))
    for name in scene_names:
        img = cv2.cvtColor(read_image(os.path.join(realdata.SCENES_DIR, name)), cv2.COLOR_BGR2GRAY)
        avoid = []
        for p in groundtruth[name]:
            avoid.append((p["x"], p["y"], p["w"], p["h"]))
            cx, cy, pw, ph, a = plate_pose(p)
            avoid.append(geometry.character_band(cx, cy, pw * 1.04))
        out.append(NegativeImage(img, avoid))
    return out


def plate_context_windows(rng, images, count, offset_share=0.0, wide_shift_share=0.0):
    """Windows of the street scenes near their plates that are not plate
    windows: much larger windows around a plate, windows beside it, windows
    on part of it, windows on most of its characters but narrower than the
    plate, and (offset_share of them, taken from the narrow ones) windows of
    about its size shifted half a band off it or much wider than it;
    wide_shift_share of these are both larger and shifted sideways). They
    are what merges with a true detection and spoils its box (the narrow
    ones make it narrower than the plate, the shifted and wide ones looser)."""
    street = [im for im in images if len(im.avoid)]
    out = []
    for _ in range(count * 4):
        if len(out) >= count:
            break
        im = street[int(rng.integers(len(street)))]
        k = int(rng.integers(len(im.avoid) // 2))
        px, py, pw, ph = im.avoid[2 * k]
        cx, cy = px + pw / 2.0, py + ph / 2.0
        kind = rng.random()
        offset = kind >= 1.0 - offset_share
        narrow = 0.7 <= kind and not offset
        if offset:          # overlapping the band, but shifted off it or much wider
            band_w = im.avoid[2 * k + 1][2] / 1.04
            how = rng.random()
            ww = band_w * (rng.uniform(1.22, 1.6) if how < 0.35 else rng.uniform(0.9, 1.1))
            x0 = cx - ww / 2
            y0 = cy - ww * BAND / 2
            if rng.random() < wide_shift_share:
                # larger and a quarter to a third of a band off to one side: the
                # boxes that still merge with a plate's once the plain shifted
                # and wide ones are rejected
                ww = band_w * rng.uniform(1.1, 1.8)
                x0 = cx - ww / 2 + rng.choice((-1, 1)) * rng.uniform(0.15, 0.4) * band_w
                y0 = cy - ww * BAND / 2 + rng.uniform(-0.1, 0.1) * ww * BAND
            elif how >= 0.35:
                if how < 0.75:
                    y0 += rng.choice((-1, 1)) * rng.uniform(0.35, 0.8) * ww * BAND
                else:
                    x0 += rng.choice((-1, 1)) * rng.uniform(0.2, 0.4) * ww
        elif narrow:        # on the characters, but cutting off the plate's ends
            band_w = im.avoid[2 * k + 1][2] / 1.04
            ww = band_w * rng.uniform(0.68, 0.86)
            x0 = cx - ww / 2 + rng.uniform(-0.08, 0.08) * ww
            y0 = cy - ww * BAND / 2 + rng.uniform(-0.05, 0.05) * ww * BAND
        elif kind < 0.35:   # larger, with the plate somewhere inside
            ww = pw * rng.uniform(1.4, 4.0)
            x0, y0 = cx - rng.uniform(0.1, 0.9) * ww, cy - rng.uniform(0.1, 0.9) * ww * BAND
        elif kind < 0.6:    # beside it, about its size
            ww = pw * rng.uniform(0.8, 1.3)
            x0, y0 = cx - ww / 2, cy - ww * BAND / 2
            if rng.random() < 0.6:
                x0 += rng.choice((-1, 1)) * rng.uniform(0.4, 1.0) * ww
            else:
                y0 += rng.choice((-1, 1)) * rng.uniform(0.6, 1.6) * ww * BAND
        else:               # part of it
            ww = pw * rng.uniform(0.3, 0.7)
            x0, y0 = px + rng.uniform(0, pw - ww), cy - ww * BAND / 2 + rng.uniform(-0.1, 0.1) * ph
        s = ww / lbp.WIN_W
        inside = x0 >= 0 and y0 >= 0 and x0 + ww <= im.grey.shape[1] and y0 + ww * BAND <= im.grey.shape[0]
        if s < 1.0 or not inside or not (narrow or offset or im.allowed([(x0, y0, ww, ww * BAND)])[0]):
            continue
        # scale a region around the window the way detection scales frames
        mx0, my0 = int(max(0, x0 - 4 * s)), int(max(0, y0 - 4 * s))
        mx1 = int(min(im.grey.shape[1], x0 + ww + 4 * s))
        my1 = int(min(im.grey.shape[0], y0 + ww * BAND + 4 * s))
        region = im.grey[my0:my1, mx0:mx1]
        small = cv2.resize(region, (int(round(region.shape[1] / s)), int(round(region.shape[0] / s))),
                           interpolation=cv2.INTER_LINEAR_EXACT)
        wx, wy = int(round((x0 - mx0) / s)), int(round((y0 - my0) / s))
        if wx < 0 or wy < 0 or wx + lbp.WIN_W > small.shape[1] or wy + lbp.WIN_H > small.shape[0]:
            continue
        out.append(small[wy:wy + lbp.WIN_H, wx:wx + lbp.WIN_W].copy())
    return out


def _scales(shape, max_scale=25.0):
    h, w = shape
    s, out = 1.0, []
    while w / s >= lbp.WIN_W and h / s >= lbp.WIN_H and s <= max_scale:
        out.append(s)
        s *= 1.1
    return out


def random_windows(rng, images, count, street_share=0.6):
    """Windows at random positions and scales: the first stage's negatives,
    most of them from street scenes, which is what frames show."""
    street = [im for im in images if len(im.avoid)]
    others = [im for im in images if not len(im.avoid)] or street
    out = []
    while len(out) < count:
        group = street if street and rng.random() < street_share else others
        im = group[int(rng.integers(len(group)))]
        scales = _scales(im.grey.shape)
        s = scales[int(rng.integers(len(scales)))]
        small = cv2.resize(im.grey, (int(round(im.grey.shape[1] / s)), int(round(im.grey.shape[0] / s))),
                           interpolation=cv2.INTER_LINEAR_EXACT)
        n = 20
        xs = rng.integers(0, small.shape[1] - lbp.WIN_W + 1, n)
        ys = rng.integers(0, small.shape[0] - lbp.WIN_H + 1, n)
        rects = np.stack([xs * s, ys * s, np.full(n, lbp.WIN_W * s), np.full(n, lbp.WIN_H * s)], 1)
        for x, y in zip(xs[im.allowed(rects)], ys[im.allowed(rects)]):
            out.append(small[y:y + lbp.WIN_H, x:x + lbp.WIN_W].copy())
    return out[:count]


def _scan_position(scales, width, height, x, y, ww, wh):
    """The scale and the window's corner in the scaled image for a rect that
    detectMultiScale returned: OpenCV reports (round(x * s), round(y * s))
    rounded in float32 with the window's size at that scale, clipped to the
    image at its right and bottom edges (by less than s + 1 pixels; the
    windows of two scales differ by 4 s)."""
    for s in scales:
        nw, nh = round(lbp.WIN_W * s), round(lbp.WIN_H * s)
        if not (nw == ww or (x + ww == width and 0 < nw - ww <= s + 1)):
            continue
        if not (nh == wh or (y + wh == height and 0 < nh - wh <= s + 1)):
            continue
        sw, sh = round(width / s), round(height / s)

        def undo(v):
            guess = round(v / s)
            return next((c for c in (guess - 1, guess, guess + 1)
                         if round(np.float32(c) * s) == v), None)
        sx, sy = undo(x), undo(y)
        if sx is not None and sy is not None and 0 <= sx <= sw - lbp.WIN_W and 0 <= sy <= sh - lbp.WIN_H:
            return s, sx, sy
    return None


def cut_accepted(grey, rects):
    """The windows of `grey` behind rects that detectMultiScale returned for
    it (any scale), cut again from the image scaled as OpenCV scales it
    (linear, exact), so that each is exactly the window the cascade saw.
    Returns (windows, the rects they came from, the scales they were seen at)."""
    h, w = grey.shape
    scales = eval_scenes.scan_scales(w, h, (lbp.WIN_W, lbp.WIN_H), min_size=(0, 0), max_size=(w, h))
    scaled, windows, kept, seen_at = {}, [], [], []
    for i, (x, y, ww, wh) in enumerate(np.asarray(rects).reshape(-1, 4)):
        at = _scan_position(scales, w, h, int(x), int(y), int(ww), int(wh))
        if at is None:
            continue
        s, sx, sy = at
        if s not in scaled:
            scaled[s] = cv2.resize(grey, (round(w / s), round(h / s)), interpolation=cv2.INTER_LINEAR_EXACT)
        windows.append(scaled[s][sy:sy + lbp.WIN_H, sx:sx + lbp.WIN_W].copy())
        kept.append(i)
        seen_at.append(s)
    return windows, np.asarray(rects).reshape(-1, 4)[kept], seen_at


def mirrored_rects(rects, width):
    """Rects (x, y, w, h) of a picture `width` pixels wide flipped left to
    right, in the unflipped picture's coordinates (and back)."""
    out = np.array(rects, np.int64).reshape(-1, 4)
    out[:, 0] = width - out[:, 0] - out[:, 2]
    return out


def mine(rng, images, classifier_path, count, per_scan=3000, min_scans=40, max_scans=None,
         street_share=0.6, whole=True, mirror_share=0.0, even_scales=False, log=print):
    """Windows that the partial cascade accepts, found by running it with
    cv2.CascadeClassifier over photographs. With `whole`, a scan covers a
    whole photograph at every scale, as detection does, after scaling it by
    a random factor between 1 and 1.1 so that repeated scans of one image
    see other windows. Without it (the shipped LBP file's recipe, 10 to 20
    times slower), a scan scales the photograph to one random scale and runs
    the cascade at its base size there. Hits are pooled over many scans and drawn uniformly from the
    pool, so the busy textures that cause most false alarms get their share.
    A share `mirror_share` of the scans sees the picture flipped left to
    right: a street in a mirror is still a street, and the few street scenes
    give late stages twice the distinct background to learn from.
    With `even_scales` (whole pictures only), three times `count` hits are
    pooled and drawn with weights 1 / (windows scanned at the hit's scale):
    the scales then count alike, as in one-scale scans, instead of the
    smallest, which hold most windows, filling the stage.
    Returns (windows, windows scanned, hits) for the false-alarm estimate."""
    cc = cv2.CascadeClassifier()
    if not cc.load(classifier_path):
        raise RuntimeError(f"cannot load cascade {classifier_path}")
    street = [im for im in images if len(im.avoid)]
    others = [im for im in images if not len(im.avoid)] or street
    if max_scans is None:
        max_scans = 4000 if whole else 20000
    even_scales = even_scales and whole
    pool, weights, scanned, hits = [], [], 0, 0
    scan = 0
    for scan in range(max_scans):
        # while hits are plentiful, pool four times what is needed
        want = 4 * count if hits > 1e-3 * scanned else 3 * count if even_scales else count
        if len(pool) >= want and scan >= min_scans:
            break
        # street scenes hold the hard cases (grilles, lamps, signs, text)
        group = street if street and rng.random() < street_share else others
        im = group[int(rng.integers(len(group)))]
        if whole:
            s = float(rng.uniform(1.0, 1.1))
        else:
            scales = _scales(im.grey.shape)
            s = scales[int(rng.integers(len(scales)))] * float(rng.uniform(1.0, 1.1))
        sw, sh = int(round(im.grey.shape[1] / s)), int(round(im.grey.shape[0] / s))
        if sw < lbp.WIN_W or sh < lbp.WIN_H:
            continue
        small = cv2.resize(im.grey, (sw, sh), interpolation=cv2.INTER_LINEAR_EXACT)
        mirrored = mirror_share > 0 and rng.random() < mirror_share
        if mirrored:
            small = cv2.flip(small, 1)
        if whole:
            per_scale = eval_scenes.windows_per_scale(sw, sh, (lbp.WIN_W, lbp.WIN_H), min_size=(0, 0),
                                                      max_size=(sw, sh))
            scanned += sum(per_scale.values())
            found = cc.detectMultiScale(small, scaleFactor=1.1, minNeighbors=0)
        else:
            scanned += max(0, (sw - lbp.WIN_W) // 2 + 1) * max(0, (sh - lbp.WIN_H) // 2 + 1)
            found = cc.detectMultiScale(small, scaleFactor=1.1, minNeighbors=0,
                                        minSize=(lbp.WIN_W, lbp.WIN_H), maxSize=(lbp.WIN_W, lbp.WIN_H))
        if len(found) == 0:
            continue
        # OpenCV's worker threads append hits in whatever order they finish;
        # sorted, the same seed mines the same windows on any machine
        found = np.asarray(found).reshape(-1, 4)
        found = found[np.lexsort(found.T[::-1])]
        placed = mirrored_rects(found, sw) if mirrored else found
        found = found[im.allowed(placed * s)]
        hits += len(found)
        if len(found) > per_scan:
            found = found[rng.choice(len(found), per_scan, replace=False)]
        windows, _, seen_at = cut_accepted(small, found)
        pool.extend(windows)
        weights.extend(1.0 / per_scale[at] if even_scales else 1.0 for at in seen_at)
    if scan + 1 >= max_scans:
        log(f"    mining stopped after {max_scans} scans with {len(pool)} windows")
    if len(pool) > count:
        p = np.asarray(weights) / np.sum(weights) if even_scales else None
        pool = [pool[i] for i in rng.choice(len(pool), count, replace=False, p=p)]
    return pool, scanned, hits
