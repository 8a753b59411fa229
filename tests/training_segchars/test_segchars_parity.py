#!/usr/bin/python3
"""The segmenter and character reader architectures, written as Caffe
networks, give PyTorch's outputs in OpenCV's dnn; and the Python copy of the
library's segmentation cuts plates exactly as the library does.

usage: test_segchars_parity.py SEGMENTATION_PROBE
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "training"))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")   # synthetic backgrounds: quicker, and the same everywhere

import segchars  # noqa: E402

PROBE = None   # the segmentation_probe program, from the command line


def randomised(model, seed):
    """A model with random weights and random batch-norm statistics, in
    evaluation mode."""
    torch.manual_seed(seed)
    for m in model.modules():
        if isinstance(m, torch.nn.BatchNorm2d):
            m.running_mean.uniform_(-0.5, 0.5)
            m.running_var.uniform_(0.5, 2.0)
            m.weight.data.uniform_(0.5, 1.5)
            m.bias.data.uniform_(-0.2, 0.2)
    return model.eval()


class Parity(unittest.TestCase):
    def check(self, model, kind, image, blob_fn):
        with tempfile.TemporaryDirectory() as tmp:
            stem = os.path.join(tmp, kind)
            segchars.export(model, kind, stem)
            net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
            blob = blob_fn(image)[None]
            net.setInput(blob)
            got = net.forward().reshape(-1)
        with torch.no_grad():
            want = torch.softmax(model(torch.from_numpy(blob)), 1).numpy().reshape(-1)
        self.assertEqual(got.shape, want.shape)
        np.testing.assert_allclose(got, want, atol=1e-4)
        self.assertAlmostEqual(float(got.sum()), 1.0, places=4)

    def test_segmenter(self):
        rng = np.random.default_rng(0)
        for seed in range(3):
            window = rng.integers(0, 256, (35, 20), dtype=np.uint8)
            self.check(randomised(segchars.segmenter_model(), seed), "segmentation", window,
                       segchars.window_blob)

    def test_character_reader(self):
        rng = np.random.default_rng(1)
        for seed, size in enumerate([(30, 14), (32, 24), (35, 25)]):
            char = rng.integers(0, 256, size, dtype=np.uint8)
            self.check(randomised(segchars.character_model(), seed), "characters", char, segchars.char_blob)

    def test_blobs_match_the_library_inputs(self):
        self.assertEqual(segchars.window_blob(np.zeros((35, 20), np.uint8)).shape, (1, 22, 22))
        self.assertEqual(segchars.char_blob(np.zeros((33, 24), np.uint8)).shape, (1, 30, 14))


# Segmenters the copy is compared under: the shared fixture (uniform scores,
# so the template search leans on the smoothing at the ends), one that
# follows the window's brightness, and the shipped network.
SEGMENTER_STEMS = {
    "uniform fixture": os.path.join(ROOT, "tests", "fixtures", "models", "segmentation"),
    "window-mean fixture": os.path.join(ROOT, "tests", "segmentation", "fixtures", "window_mean"),
    "shipped": os.path.join(ROOT, "model", "Segmentation"),
}


def fnv1a(image):
    """64-bit FNV-1a of an image's bytes, row by row, as the probe prints it."""
    h = 0xcbf29ce484222325
    for b in np.ascontiguousarray(image).tobytes():
        h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
    return "%016x" % h


def edge_case_plates():
    """Plates that take the refinement down its rarer paths."""
    rng = np.random.default_rng(7)
    blank = np.full((36, 140, 3), 128, np.uint8)
    # characters half the plate high: just too short for a blob to be kept
    short = np.full((36, 140, 3), (140, 60, 20), np.uint8)
    # bright blocks at the template's spacing, 22 rows high, and strokes
    # like a "1": tall and thin
    blocks = np.full((36, 140, 3), 40, np.uint8)
    ones = np.full((36, 140, 3), 40, np.uint8)
    for x in [3, 18, 43, 58, 74, 91, 108]:
        short[9:27, x + 4:x + 13] = 235
        blocks[6:28, x + 5:x + 14] = 230
        ones[7:28, x + 8:x + 12] = 230
    # strokes over the full height, one ending on the last column
    bars = np.full((36, 140, 3), 200, np.uint8)
    for x in range(2, 140, 11):
        bars[:, x:x + 3] = 20
    bars[:, 137:] = 20
    noise = rng.integers(0, 256, (36, 140, 3), dtype=np.uint8)
    return {"blank": blank, "short characters": short, "blocks": blocks, "ones": ones, "full-height bars": bars,
            "noise": noise}


def rendered_plates():
    """One plate of each kind, and a few drawn at the usual rates."""
    rng = np.random.default_rng(2024)
    out = {}
    for kind in segchars.KINDS:
        out[kind] = segchars.plate_sample(rng, kind)[0]
    for i in range(4):
        out["sample %d" % i] = segchars.plate_sample(rng)[0]
    return out


def python_scores(net, plate):
    """The response map of the Python copy's window scan, 3 x windows."""
    net.setInput(np.stack([segchars.window_blob(w) for w in segchars.windows(plate)]))
    return net.forward().reshape(-1, segchars.SEG_CLASSES).T


def python_cut(net, plate):
    """The Python copy's rectangles and characters, in the probe's terms."""
    rects = segchars.segment(net, plate)
    chars = [None if c is None else {"size": [c.shape[1], c.shape[0]], "fnv1a": fnv1a(c)}
             for c in segchars.extract_regions(plate, rects)]
    return [list(r) for r in rects], chars


def run_probe(stem, paths):
    result = subprocess.run([PROBE, stem, *paths], capture_output=True, text=True, timeout=300)
    return result, [json.loads(line) for line in result.stdout.splitlines()]


class SegmentationCopy(unittest.TestCase):
    """The Python copy cuts every plate exactly as the library does."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="segchars_probe_")
        cls.plates = {**rendered_plates(), **edge_case_plates()}
        cls.paths = {}
        for i, (name, plate) in enumerate(cls.plates.items()):
            path = os.path.join(cls.tmp, "plate%02d.png" % i)
            cv2.imwrite(path, plate)
            cls.paths[name] = path
        stems = dict(SEGMENTER_STEMS)
        # the trained architecture with random weights: scores that vary
        # from window to window in no designed way
        stems["random weights"] = os.path.join(cls.tmp, "random")
        segchars.export(randomised(segchars.segmenter_model(), 5), "segmentation", stems["random weights"])
        cls.stems = stems

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_same_rectangles_and_characters_as_the_library(self):
        names = list(self.plates)
        for net_name, stem in self.stems.items():
            net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
            result, lines = run_probe(stem, [self.paths[n] for n in names])
            self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
            self.assertEqual(len(lines), len(names))
            placements = set()
            for name, line in zip(names, lines):
                with self.subTest(segmenter=net_name, plate=name):
                    self.assertEqual(line["image"], self.paths[name])
                    # the scan sees the same windows (one network call per
                    # window there, one batch here)
                    np.testing.assert_allclose(python_scores(net, self.plates[name]), line["scores"],
                                               rtol=0, atol=1e-6)
                    rects, chars = python_cut(net, self.plates[name])
                    self.assertEqual(rects, line["rects"])
                    self.assertEqual(chars, line["chars"])
                    self.assertEqual(len(rects), 7)
                    placements.add(tuple(map(tuple, rects)))
            # the plates must not all be cut alike, or little was compared
            self.assertGreater(len(placements), len(names) // 2, net_name)

    def test_probe_reports_unusable_images(self):
        broken = os.path.join(self.tmp, "broken.png")
        with open(broken, "wb") as f:
            f.write(b"not a picture")
        wide = os.path.join(self.tmp, "wide.png")
        cv2.imwrite(wide, np.zeros((36, 150, 3), np.uint8))
        good = self.paths["blank"]
        result, lines = run_probe(SEGMENTER_STEMS["uniform fixture"], [broken, wide, good])
        self.assertEqual(result.returncode, 1)
        self.assertEqual([sorted(line) for line in lines],
                         [["error", "image"], ["error", "image"], ["chars", "image", "rects", "scores"]])
        self.assertIn("150 x 36", lines[1]["error"])


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
