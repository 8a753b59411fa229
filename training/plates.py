"""Synthetic Chinese licence plates.

    rng = numpy.random.default_rng(7)
    plate = render_plate(rng)            # or render_plate(rng, "green")
    plate["image"]       # BGR uint8, tight to the plate's outer edge, ~440 x 140
    plate["text"]        # e.g. "皖A12345"
    plate["kind"]        # "blue", "yellow", "green", "white_police", "learner",
                         # "trailer" or "black"
    plate["char_boxes"]  # [(x0, y0, x1, y1), ...] one per character, left to right

The image is drawn at one pixel per millimetre of the real plate (GA 36
geometry: 440 x 140 mm with 45 x 90 mm characters, 480 x 140 mm with 43 x 90
mm characters for the eight-character new-energy plates). Fonts come from
Debian packages (DejaVu, Liberation, WenQuanYi, Droid). Everything is
deterministic for a given generator state.

augment_photometric() and background_patch() are shared with the detector
and the other readers' training code.
"""

import glob
import os
import re

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

# The class table of both recognition networks and its ranges are the
# library's (lpr/include/CharacterTable.h, lpr/src/CharacterTable.cpp): read
# from there, so the two can never disagree.
_LIBRARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lpr")


def _library_table():
    with open(os.path.join(_LIBRARY, "include", "CharacterTable.h"), encoding="utf-8") as f:
        ranges = {name: int(v) for name, v in re.findall(r"const int (\w+) = (\d+);", f.read())}
    with open(os.path.join(_LIBRARY, "src", "CharacterTable.cpp"), encoding="utf-8") as f:
        source = f.read()
    body = source[source.index("CH_PLATE_CODE{"):]
    table = re.findall(r'"([^"]*)"', body[:body.index("}")])
    if len(table) != ranges["SPECIAL_LAST"] + 1 or ranges["BLANK_CLASS"] != len(table):
        raise RuntimeError("plates: the library's character table and its ranges disagree")
    return table, ranges


CH_PLATE_CODE, TABLE_RANGES = _library_table()


def _part(name):
    return CH_PLATE_CODE[TABLE_RANGES[name + "_FIRST"]:TABLE_RANGES[name + "_LAST"] + 1]


PROVINCES = _part("PROVINCE")
DIGITS = _part("DIGIT")
LETTERS = _part("LETTER")
ALNUM = DIGITS + LETTERS
# Leading characters of military plates (army regions, navy, air force, ...).
MILITARY_HEADS = ["军", "北", "南", "广", "沈", "兰", "成", "济", "海", "空"]

KINDS = ("blue", "yellow", "green", "white_police", "learner", "trailer", "black")
# Rates when no kind is asked for: ordinary blue plates dominate real traffic.
KIND_RATES = (0.50, 0.14, 0.16, 0.06, 0.045, 0.045, 0.05)

FONT_DIRS = ("/usr/share/fonts/truetype", "/usr/share/fonts/opentype")
LATIN_FONT_NAMES = ("DejaVuSansCondensed-Bold.ttf", "DejaVuSans-Bold.ttf",
                    "DejaVuSansMono-Bold.ttf", "LiberationSansNarrow-Bold.ttf",
                    "LiberationSans-Bold.ttf", "DejaVuSansCondensed.ttf")
CJK_FONT_NAMES = ("wqy-zenhei.ttc", "wqy-microhei.ttc", "DroidSansFallbackFull.ttf")


def _find_fonts(names):
    found = []
    for name in names:
        for root in FONT_DIRS:
            hits = glob.glob(os.path.join(root, "**", name), recursive=True)
            if hits:
                found.append(hits[0])
                break
    return found


def missing_fonts():
    """The listed faces that are not installed. Plates render from those
    there are (the tests' machines have the base fonts only), but a training
    run must have them all: training/setup.sh installs them, and one missing
    face changes every rendered plate."""
    return [name for name in LATIN_FONT_NAMES + CJK_FONT_NAMES if not _find_fonts((name,))]


LATIN_FONTS = _find_fonts(LATIN_FONT_NAMES)
CJK_FONTS = _find_fonts(CJK_FONT_NAMES)
if not LATIN_FONTS or not CJK_FONTS:
    raise RuntimeError("plates: fonts missing; run training/setup.sh "
                       "(needs fonts-dejavu-core and fonts-wqy-zenhei)")

_glyph_cache = {}


def _glyph(font_path, char):
    """Ink mask (uint8, 0..255) of one character, cropped to its ink."""
    key = (font_path, char)
    if key not in _glyph_cache:
        font = ImageFont.truetype(font_path, 120)
        canvas = Image.new("L", (200, 200), 0)
        ImageDraw.Draw(canvas).text((30, 20), char, fill=255, font=font)
        mask = np.array(canvas)
        ys, xs = np.nonzero(mask > 40)
        if len(xs) == 0:
            raise RuntimeError("plates: font %s has no glyph for %r" % (font_path, char))
        _glyph_cache[key] = mask[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    return _glyph_cache[key]


def font_glyph(rng, char):
    """The ink mask of char in one of the installed fonts, picked at random."""
    return _glyph(_pick(rng, CJK_FONTS if _is_cjk(char) else LATIN_FONTS), char)


def _is_cjk(char):
    return ord(char) > 127


# --- texts ---------------------------------------------------------------

def _pick(rng, seq):
    return seq[int(rng.integers(len(seq)))]


def _serial(rng, n, letter_rate=0.3):
    """n serial characters: digits, with letters (never I or O) mixed in."""
    out = []
    for _ in range(n):
        out.append(_pick(rng, LETTERS) if rng.random() < letter_rate else _pick(rng, DIGITS))
    return out


def make_text(rng, kind):
    """Characters of a plate of the given kind, as a list of strings."""
    if kind in ("blue", "yellow"):
        return [_pick(rng, PROVINCES), _pick(rng, LETTERS)] + _serial(rng, 5)
    if kind == "green":
        head = [_pick(rng, PROVINCES), _pick(rng, LETTERS)]
        if rng.random() < 0.75:   # small car: D/F, letter or digit, four digits
            return head + [_pick(rng, ["D", "F"])] + _serial(rng, 1, 0.5) + _serial(rng, 4, 0.0)
        return head + _serial(rng, 5, 0.0) + [_pick(rng, ["D", "F"])]  # large vehicle
    if kind == "white_police":
        if rng.random() < 0.25:   # military plate: red region character, letter, five digits
            return [_pick(rng, MILITARY_HEADS), _pick(rng, LETTERS)] + _serial(rng, 5, 0.0)
        return [_pick(rng, PROVINCES), _pick(rng, LETTERS)] + _serial(rng, 4, 0.15) + ["警"]
    if kind == "learner":
        return [_pick(rng, PROVINCES), _pick(rng, LETTERS)] + _serial(rng, 4, 0.15) + ["学"]
    if kind == "trailer":
        return [_pick(rng, PROVINCES), _pick(rng, LETTERS)] + _serial(rng, 4, 0.15) + ["挂"]
    if kind == "black":
        r = rng.random()
        if r < 0.35:              # Hong Kong / Macau cross-border
            return ["粤", "Z"] + _serial(rng, 4, 0.2) + [_pick(rng, ["港", "澳"])]
        if r < 0.55:              # embassy: 使 first, six digits
            return ["使"] + _serial(rng, 6, 0.0)
        if r < 0.75:              # civil aviation
            return ["民", "航"] + _serial(rng, 5, 0.1)
        return [_pick(rng, PROVINCES), _pick(rng, LETTERS)] + _serial(rng, 5, 0.3)
    raise ValueError("plates: unknown kind %r" % kind)


# --- colours -------------------------------------------------------------

def _jitter(rng, bgr, amount=18):
    return np.clip(np.array(bgr, np.float32) + rng.normal(0, amount, 3), 0, 255)


RED = (30, 30, 200)


def _style(rng, kind, text):
    """Background image maker and per-character colours for a plate kind."""
    ink_red = _jitter(rng, RED, 12)
    if kind == "blue":
        bg, ink = _jitter(rng, (170, 70, 10), 25), _jitter(rng, (245, 245, 245), 8)
    elif kind in ("yellow", "learner", "trailer"):
        bg, ink = _jitter(rng, (20, 180, 230), 20), _jitter(rng, (20, 20, 20), 8)
    elif kind == "green":
        bg, ink = None, _jitter(rng, (20, 20, 20), 8)
    elif kind == "white_police":
        bg, ink = _jitter(rng, (235, 238, 238), 10), _jitter(rng, (20, 20, 20), 8)
    else:  # black
        bg, ink = _jitter(rng, (25, 25, 25), 8), _jitter(rng, (240, 240, 240), 8)
    colours = [ink] * len(text)
    if kind == "white_police":
        if text[-1] == "警":
            colours[-1] = ink_red
        else:
            colours[0] = ink_red
    if kind == "black" and text[0] == "使":
        colours[0] = ink_red
    return bg, ink, colours


def _green_background(rng, w, h):
    """New-energy plates: a light-to-green gradient (small cars) or a
    yellow/green split (large vehicles)."""
    t = np.linspace(0.0, 1.0, h, dtype=np.float32)[:, None, None]
    light = _jitter(rng, (215, 245, 215), 10)
    green = _jitter(rng, (90, 200, 60), 15)
    if rng.random() < 0.8:
        img = light * (1 - t) + green * t
        return np.broadcast_to(img, (h, w, 3)).copy()
    img = np.empty((h, w, 3), np.float32)
    split = int(w * 0.27)
    img[:, :split] = _jitter(rng, (40, 190, 230), 15)
    img[:, split:] = green
    return img


# --- plate drawing -------------------------------------------------------

def layout(n_chars):
    """(plate width, character boxes) in millimetres for 7- or 8-character
    plates."""
    if n_chars == 8:
        width, cw, gap, sep = 480, 43, 9, 49
    else:
        width, cw, gap, sep = 440, 45, 12, 34
    total = n_chars * cw + (n_chars - 2) * gap + sep
    x = (width - total) / 2.0
    boxes = []
    for i in range(n_chars):
        boxes.append((x, 25.0, x + cw, 115.0))
        x += cw + (sep if i == 1 else gap)
    return width, boxes


def character_box(char, mask, box):
    """Where a glyph goes in a character's box (x0, y0, x1, y1): the whole
    box, except that "1" and the like stay narrow, centred."""
    x0, y0, x1, y1 = box
    aspect = mask.shape[1] / float(mask.shape[0])
    if not _is_cjk(char) and aspect < 0.35:
        cx, half = (x0 + x1) / 2.0, aspect * (y1 - y0) * 0.6
        x0, x1 = cx - half, cx + half
    return x0, y0, x1, y1


def paste_character(canvas, mask, box, colour):
    """Paints a float32 canvas with colour through an ink mask (uint8)
    stretched to box. Small masks (real glyphs cut from low plates) are
    enlarged smoothly rather than in blocks."""
    x0, y0, x1, y1 = [int(round(v)) for v in box]
    w, h = max(1, x1 - x0), max(1, y1 - y0)
    smooth = cv2.INTER_LINEAR if h > 2 * mask.shape[0] else cv2.INTER_AREA
    alpha = cv2.resize(mask, (w, h), interpolation=smooth).astype(np.float32)[..., None] / 255.0
    region = canvas[y0:y0 + h, x0:x0 + w]
    region[:] = region * (1 - alpha) + np.asarray(colour, np.float32) * alpha


def render_plate(rng, kind=None, glyphs=None):
    """One flat plate. See the module docstring for the result. glyphs, when
    given, is a function (rng, character) -> ink mask or None whose masks
    (uint8, cropped to the ink) replace the fonts' where it has one."""
    if kind is None:
        kind = KINDS[int(rng.choice(len(KINDS), p=KIND_RATES))]
    text = make_text(rng, kind)
    n = len(text)
    width, boxes = layout(n)
    height = 140
    bg, ink, colours = _style(rng, kind, text)

    if kind == "green":
        canvas = _green_background(rng, width, height)
    else:
        canvas = np.empty((height, width, 3), np.float32)
        canvas[:] = bg
        # faint vertical/horizontal shading of the sheet itself
        shade = rng.uniform(-12, 12) * np.linspace(-1, 1, width, dtype=np.float32)[None, :, None]
        canvas += shade

    # rounded frame line in the ink colour, inset from the edge
    inset = int(rng.integers(3, 7))
    thick = int(rng.integers(2, 5))
    frame = np.zeros((height, width), np.uint8)
    radius = 9
    cv2.rectangle(frame, (inset + radius, inset), (width - 1 - inset - radius, height - 1 - inset), 255, thick)
    cv2.rectangle(frame, (inset, inset + radius), (width - 1 - inset, height - 1 - inset - radius), 255, thick)
    frame_fill = np.zeros_like(frame)
    cv2.rectangle(frame_fill, (inset + thick, inset + thick),
                  (width - 1 - inset - thick, height - 1 - inset - thick), 255, -1)
    frame[frame_fill > 0] = 0
    frame_col = ink if kind != "white_police" else _jitter(rng, (20, 20, 20), 8)
    canvas[frame > 0] = frame_col

    # character fonts: one Latin and one CJK face per plate
    latin = _pick(rng, LATIN_FONTS)
    cjk = _pick(rng, CJK_FONTS)
    bold = rng.random() < 0.3
    char_boxes = []
    dx, dy = rng.normal(0, 2.0), rng.normal(0, 2.0)
    for i, (ch, box) in enumerate(zip(text, boxes)):
        mask = glyphs(rng, ch) if glyphs else None
        if mask is None:
            mask = _glyph(cjk if _is_cjk(ch) else latin, ch)
            if bold:
                mask = cv2.dilate(mask, np.ones((5, 5), np.uint8))
        x0, y0, x1, y1 = character_box(ch, mask, (box[0] + dx, box[1] + dy, box[2] + dx, box[3] + dy))
        paste_character(canvas, mask, (x0, y0, x1, y1), colours[i])
        char_boxes.append((int(round(x0)), int(round(y0)), int(round(x1)), int(round(y1))))

    # separator dot between the region characters and the serial
    if n == 7 and kind != "black" and rng.random() < 0.95:
        cx = (boxes[1][2] + boxes[2][0]) / 2.0 + dx
        cv2.circle(canvas, (int(cx), int(70 + dy)), int(rng.integers(4, 7)),
                   tuple(float(c) for c in ink), -1, cv2.LINE_AA)

    # screws (rivets) over the frame top
    if rng.random() < 0.6:
        for sx in (boxes[1][2] + 8, boxes[n - 3][2] + 4):
            col = _jitter(rng, (170, 170, 170), 40)
            cv2.circle(canvas, (int(sx), int(rng.integers(10, 18))), int(rng.integers(4, 8)),
                       tuple(float(c) for c in col), -1, cv2.LINE_AA)

    image = np.clip(canvas, 0, 255).astype(np.uint8)
    image = _dirt(rng, image)
    return {"image": image, "text": "".join(text), "kind": kind, "char_boxes": char_boxes}


def _dirt(rng, image):
    """Dirt spots and faded paint on the plate surface."""
    if rng.random() < 0.4:
        h, w = image.shape[:2]
        mask = np.zeros((h, w), np.float32)
        for _ in range(int(rng.integers(1, 8))):
            c = (int(rng.integers(w)), int(rng.integers(h)))
            cv2.ellipse(mask, c, (int(rng.integers(3, 40)), int(rng.integers(3, 20))),
                        float(rng.uniform(0, 180)), 0, 360, float(rng.uniform(0.15, 0.6)), -1)
        mask = cv2.GaussianBlur(mask, (0, 0), 4)[..., None]
        dirt = _jitter(rng, (60, 80, 90), 20)
        image = (image * (1 - mask) + dirt * mask).astype(np.uint8)
    return image


# --- photometric augmentation ---------------------------------------------

def _motion_kernel(rng, length):
    k = np.zeros((length, length), np.float32)
    k[length // 2, :] = 1.0
    rot = cv2.getRotationMatrix2D((length / 2 - 0.5, length / 2 - 0.5), float(rng.uniform(0, 180)), 1.0)
    k = cv2.warpAffine(k, rot, (length, length))
    return k / max(k.sum(), 1e-6)


def augment_photometric(rng, image):
    """Camera-like degradation of a BGR uint8 image of any size: lighting
    gradients and shadows, colour casts, blur (defocus or motion), noise and
    JPEG artefacts. Returns a new BGR uint8 image of the same size."""
    img = image.astype(np.float32)
    h, w = img.shape[:2]
    scale = max(h, w) / 140.0

    # exposure, contrast and colour cast
    img = (img - 128) * rng.uniform(0.6, 1.3) + 128 + rng.uniform(-50, 40)
    img *= rng.uniform(0.8, 1.2, 3).astype(np.float32)
    # lighting gradient across the image
    if rng.random() < 0.5:
        gx, gy = rng.normal(0, 0.4, 2)
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        grad = 1 + gx * (xx / w - 0.5) + gy * (yy / h - 0.5)
        img *= grad[..., None]
    # a hard shadow edge
    if rng.random() < 0.2:
        pts = np.array([[rng.uniform(0, w), 0], [rng.uniform(0, w), h], [w * 2, h], [w * 2, 0]], np.int32)
        if rng.random() < 0.5:
            pts[:, 0] = w - pts[:, 0]
        mask = np.zeros((h, w), np.float32)
        cv2.fillPoly(mask, [pts], 1.0)
        mask = cv2.GaussianBlur(mask, (0, 0), max(0.5, scale * rng.uniform(0.5, 3)))
        img *= (1 - mask * rng.uniform(0.3, 0.65))[..., None]
    img = np.clip(img, 0, 255)

    # blur
    r = rng.random()
    if r < 0.35:
        sigma = rng.uniform(0.3, 1.6) * scale
        img = cv2.GaussianBlur(img, (0, 0), sigma)
    elif r < 0.55:
        length = max(3, int(rng.uniform(2, 7) * scale)) | 1
        img = cv2.filter2D(img, -1, _motion_kernel(rng, length))

    # sensor noise
    if rng.random() < 0.7:
        img += rng.normal(0, rng.uniform(1, 12), img.shape).astype(np.float32)
    img = np.clip(img, 0, 255).astype(np.uint8)

    # JPEG
    if rng.random() < 0.6:
        ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(20, 95))])
        img = cv2.imdecode(buf, cv2.IMREAD_COLOR)
    return img


# --- backgrounds ------------------------------------------------------------

PHOTO_GLOBS = ("/usr/share/wallpapers/*/contents/images/*.jpg",
               "/usr/share/wallpapers/*/contents/images/*.png",
               "/usr/share/backgrounds/**/*.jpg",
               "/usr/share/backgrounds/**/*.png")
_photos = None


def _load_photos():
    """A few real photographs, one per wallpaper theme, reduced to ~800 px."""
    global _photos
    if _photos is None:
        _photos = []
        if os.environ.get("LPR_PLATES_NO_PHOTOS"):   # quick runs (tests): synthetic textures only
            return _photos
        themes = {}
        for pattern in PHOTO_GLOBS:
            for path in sorted(glob.glob(pattern, recursive=True)):
                themes.setdefault(os.path.dirname(path), []).append(path)
        for folder in sorted(themes):
            path = sorted(themes[folder], key=os.path.getsize)[len(themes[folder]) // 2]
            # JPEG decoders can skip to a quarter of the size: wallpapers are 4K
            flags = cv2.IMREAD_REDUCED_COLOR_4 if path.lower().endswith(".jpg") else cv2.IMREAD_COLOR
            img = cv2.imread(path, flags)
            if img is None:
                continue
            s = 800.0 / max(img.shape[:2])
            _photos.append(cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA))
    return _photos


def _synthetic_texture(rng, h, w):
    base = rng.uniform(0, 255, 3)
    img = np.empty((h, w, 3), np.float32)
    img[:] = base
    small = rng.normal(0, rng.uniform(5, 60), (max(2, h // 8), max(2, w // 8), 3)).astype(np.float32)
    img += cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)
    for _ in range(int(rng.integers(0, 6))):
        p0 = (int(rng.integers(w)), int(rng.integers(h)))
        p1 = (int(rng.integers(w)), int(rng.integers(h)))
        cv2.line(img, p0, p1, tuple(float(c) for c in rng.uniform(0, 255, 3)), int(rng.integers(1, 6)))
    return np.clip(img, 0, 255).astype(np.uint8)


def background_patch(rng, h, w):
    """A BGR uint8 patch of h x w pixels cut from a real photograph (Debian
    wallpaper packages), or a synthetic texture when none is installed."""
    photos = _load_photos()
    if not photos or rng.random() < 0.15:
        return _synthetic_texture(rng, h, w)
    photo = photos[int(rng.integers(len(photos)))]
    ph, pw = photo.shape[:2]
    zoom = rng.uniform(0.3, 1.0)
    ch = max(2, min(ph, int(zoom * ph * min(1.0, h / max(1.0, w) * pw / ph) + 1)))
    cw = max(2, min(pw, int(ch * w / float(h))))
    ch = max(2, min(ph, int(cw * h / float(w))))
    y = int(rng.integers(0, ph - ch + 1))
    x = int(rng.integers(0, pw - cw + 1))
    patch = cv2.resize(photo[y:y + ch, x:x + cw], (w, h), interpolation=cv2.INTER_AREA)
    if rng.random() < 0.5:
        patch = patch[:, ::-1]
    return np.ascontiguousarray(patch)
