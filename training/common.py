"""Shared pieces of the training scripts: realistic plate samples, the exact
input blobs the library feeds its networks, real-crop loading, checkpoints
and export of small convolutional networks to Caffe files."""

import hashlib
import json
import os
import sys

import cv2
import numpy as np
import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import caffe_writer  # noqa: E402
import plates  # noqa: E402
import realdata  # noqa: E402
from cascade import geometry  # noqa: E402

TRAINING_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TRAINING_DIR)
WORK_DIR = os.path.join(TRAINING_DIR, "work")

BLANK = plates.TABLE_RANGES["BLANK_CLASS"]          # the sequence network's "no character" class
CLASS_OF = {c: i for i, c in enumerate(plates.CH_PLATE_CODE)}

# The library's fixed sizes.
PLATE_SIZE = (140, 36)        # every trimmed plate is resized to this (w, h)
SEQUENCE_INPUT = (40, 160)    # blob size of the sequence network (w, h), plate transposed
TRIMMER_INPUT = (66, 16)      # blob size of the trimmer (w, h)


# --- input blobs, exactly as the C++ stages build them ----------------------

def sequence_blob(plate_bgr):
    """3 x 160 x 40 float32 input of the sequence network for a plate image
    of any size: resize to 140 x 36, transpose, blob with R/B swap and
    centre crop, scale 1/255."""
    plate = cv2.resize(plate_bgr, PLATE_SIZE, interpolation=cv2.INTER_LINEAR)
    transposed = np.ascontiguousarray(plate.transpose(1, 0, 2))
    blob = cv2.dnn.blobFromImage(transposed, 1.0 / 255, SEQUENCE_INPUT, (0, 0, 0), True, True)
    return blob[0]


def trimmer_blob(crop_bgr):
    """3 x 16 x 66 float32 input of the trimmer: no swap, centre crop."""
    blob = cv2.dnn.blobFromImage(crop_bgr, 1.0 / 255, TRIMMER_INPUT, (0, 0, 0), False, True)
    return blob[0]


# --- geometry of synthetic samples ----------------------------------------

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
        return cx + rng.uniform(-0.5, 0.5) * (w - plate_w), cy + rng.normal(0, 0.1) * w * geometry.WIN_H / geometry.WIN_W, w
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


# --- real plates as the pipeline cuts them ---------------------------------

def trim_like_library(trimmer, crop, left_padding=4, right_padding=7):
    """FineMappingHorizon's arithmetic with a cv2.dnn trimmer: edge fractions
    times the width in single precision, truncated, widened by the margins,
    clamped, columns [front, back) copied."""
    blob = cv2.dnn.blobFromImage(crop, 1.0 / 255, TRIMMER_INPUT, (0, 0, 0), False, True)
    trimmer.setInput(blob)
    out = trimmer.forward().reshape(-1)
    cols = crop.shape[1]
    front = int(np.float32(out[0]) * np.float32(cols)) - left_padding
    back = int(np.float32(out[1]) * np.float32(cols)) + right_padding
    front, back = max(front, 0), min(back, cols - 1)
    if back <= front:
        return crop.copy()
    return crop[:, front:back].copy()


def scene_plates(part, trimmer_stem=os.path.join(REPO_DIR, "model", "HorizonalFinemapping"), margins=(4, 7),
                 rng=None, copies=1):
    """The labelled plates of one part of the real scenes (see realdata) as
    the reader gets them in the pipeline: the detector's band on the plate,
    widened as detection widens it and trimmed by the trimmer with the
    reading method's margins ((4, 7) segmentation-free, (2, 4) based).
    With rng, each plate is cut `copies` times with the detector's errors
    (detector_error). [(image, text)]"""
    groundtruth = realdata.load_groundtruth()
    trimmer = cv2.dnn.readNetFromCaffe(trimmer_stem + ".prototxt", trimmer_stem + ".caffemodel")
    out = []
    for name in realdata.scene_split(groundtruth, part):
        image = realdata.read_image(os.path.join(realdata.SCENES_DIR, name))
        for p in groundtruth[name]:
            for _ in range(copies):
                cx, cy, pw, _, _ = realdata.plate_pose(p)
                if rng is not None:
                    cx, cy, pw = detector_error(rng, cx, cy, pw)
                x, y, w, h = geometry.widen(geometry.character_band(cx, cy, pw), *image.shape[:2])
                out.append((trim_like_library(trimmer, image[y:y + h, x:x + w], *margins), p["plate"]))
    return out


def encode(text):
    return [CLASS_OF[c] for c in text]


def loader_options(workers):
    """DataLoader arguments for rendering in `workers` extra processes
    (0: in the training process)."""
    return {"num_workers": workers, "prefetch_factor": 4} if workers else {"num_workers": 0}


# --- checkpoints ----------------------------------------------------------

def save_checkpoint(path, **state):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def load_checkpoint(path):
    if os.path.exists(path):
        return torch.load(path, map_location="cpu")
    return None


# --- export to Caffe --------------------------------------------------------

def _pair(v):
    return v if isinstance(v, tuple) else (v, v)


def _fold_bn(conv, bn):
    """Convolution weights and bias with an eval-mode BatchNorm folded in."""
    w = conv.weight.detach().double()
    b = conv.bias.detach().double() if conv.bias is not None else torch.zeros(w.shape[0], dtype=torch.float64)
    if bn is not None:
        scale = bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)
        w = w * scale[:, None, None, None]
        b = (b - bn.running_mean.double()) * scale + bn.bias.detach().double()
    return w.float().numpy(), b.float().numpy()


def export_sequential(model, name, input_shape, stem, softmax=False, score_power=1.0):
    """Writes an nn.Sequential of Conv2d [+ BatchNorm2d], ReLU, MaxPool2d,
    Flatten and Linear layers as a Caffe network (BatchNorm folded into the
    convolution before it), optionally ending in a Softmax over channels,
    whose probabilities may be raised to score_power (a Power layer)."""
    net = caffe_writer.CaffeNet(name, input_shape)
    layers = list(model)
    top = "data"
    i = 0
    n = 0
    while i < len(layers):
        layer = layers[i]
        n += 1
        if isinstance(layer, nn.Conv2d):
            bn = layers[i + 1] if i + 1 < len(layers) and isinstance(layers[i + 1], nn.BatchNorm2d) else None
            w, b = _fold_bn(layer, bn)
            kh, kw = _pair(layer.kernel_size)
            sh, sw = _pair(layer.stride)
            ph, pw = _pair(layer.padding)
            if layer.groups != 1 or _pair(layer.dilation) != (1, 1):
                raise ValueError("export: only plain convolutions are supported")
            top = net.layer("conv%d" % n, "Convolution", top, "conv%d" % n, blobs=[w, b],
                            convolution_param={"num_output": int(w.shape[0]), "kernel_h": kh, "kernel_w": kw,
                                               "stride_h": sh, "stride_w": sw, "pad_h": ph, "pad_w": pw})
            i += 2 if bn is not None else 1
            continue
        if isinstance(layer, nn.ReLU):
            net.layer("relu%d" % n, "ReLU", top, top)
        elif isinstance(layer, nn.MaxPool2d):
            kh, kw = _pair(layer.kernel_size)
            sh, sw = _pair(layer.stride)
            if _pair(layer.padding) != (0, 0):
                raise ValueError("export: padded pooling is not supported")
            top = net.layer("pool%d" % n, "Pooling", top, "pool%d" % n,
                            pooling_param={"pool": caffe_writer.Enum("MAX"), "kernel_h": kh, "kernel_w": kw,
                                           "stride_h": sh, "stride_w": sw})
        elif isinstance(layer, nn.Flatten):
            pass   # InnerProduct flattens C, H, W in the same order as torch
        elif isinstance(layer, nn.Linear):
            top = net.layer("fc%d" % n, "InnerProduct", top, "fc%d" % n,
                            blobs=[layer.weight.detach().numpy(), layer.bias.detach().numpy()],
                            inner_product_param={"num_output": int(layer.out_features)})
        elif isinstance(layer, (nn.Dropout, nn.Identity)):
            pass
        else:
            raise ValueError("export: unsupported layer %s" % type(layer).__name__)
        i += 1
    if softmax:
        top = net.layer("prob", "Softmax", top, "prob", softmax_param={"axis": 1})
        if score_power != 1.0:
            net.layer("score", "Power", top, "score", power_param={"power": float(score_power)})
    os.makedirs(os.path.dirname(os.path.abspath(stem)), exist_ok=True)
    net.save(stem)
    return net


def init_from_exported(model, stem):
    """Starts an nn.Sequential from the Caffe files export_sequential wrote
    for it: each convolution and linear layer takes its exported weights (a
    BatchNorm's effect is already folded into them), and each BatchNorm is
    set to the identity and frozen (see freeze_batchnorm), so the model
    computes exactly what the exported network does and can be fine-tuned
    from there."""
    net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
    names = [n for n in net.getLayerNames() if n.startswith(("conv", "fc"))]
    layers = [m for m in model if isinstance(m, (nn.Conv2d, nn.Linear))]
    if len(names) != len(layers):
        raise ValueError("%s: %d weight layers, the model has %d" % (stem, len(names), len(layers)))
    with torch.no_grad():
        for name, layer in zip(names, layers):
            w, b = net.getParam(name, 0), net.getParam(name, 1)
            if tuple(w.shape) != tuple(layer.weight.shape):
                raise ValueError("%s: layer %s has weights %s, the model %s"
                                 % (stem, name, w.shape, tuple(layer.weight.shape)))
            layer.weight.copy_(torch.from_numpy(w))
            layer.bias.copy_(torch.from_numpy(b.reshape(-1)))
        for m in model:
            if isinstance(m, nn.BatchNorm2d):
                m.weight.fill_(1.0)
                m.bias.zero_()
                m.running_mean.zero_()
                m.running_var.fill_(1.0 - m.eps)
    model.frozen_batchnorm = True


def train_mode(model):
    """model.train(), except that the BatchNorm layers of a model started
    from exported weights keep their (identity) statistics."""
    model.train()
    if getattr(model, "frozen_batchnorm", False):
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.eval()


def file_digest(path):
    """A short digest of a file's bytes, for keying caches."""
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()[:12]


def load_or_make(name, settings, make):
    """Samples (x, y) cached in the work folder under a key of everything
    they were made from (counts, seeds, the renderer's and cutters' sources,
    the networks that cut them), so changed settings never reuse stale
    samples. make() builds them."""
    key = hashlib.sha1(json.dumps(settings, sort_keys=True).encode("utf-8")).hexdigest()[:12]
    path = os.path.join(WORK_DIR, "%s_%s.npz" % (name, key))
    if os.path.exists(path):
        data = np.load(path)
        return data["x"], data["y"]
    x, y = make()
    os.makedirs(WORK_DIR, exist_ok=True)
    np.savez(path + ".part.npz", x=x, y=y)
    os.replace(path + ".part.npz", path)
    return x, y


def opencv_forward(stem, blob):
    """Runs an exported network through OpenCV's dnn on a 1 x C x H x W blob."""
    net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
    net.setInput(blob)
    return net.forward()
