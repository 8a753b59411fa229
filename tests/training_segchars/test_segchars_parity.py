#!/usr/bin/python3
"""The segmenter and character reader architectures, written as Caffe
networks, give PyTorch's outputs in OpenCV's dnn; and the Python copy of the
library's segmentation agrees with the library's worked examples."""

import os
import sys
import tempfile
import unittest

import cv2
import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))

import segchars  # noqa: E402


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


class SegmentationCopy(unittest.TestCase):
    def test_template_search_worked_examples(self):
        resp = np.zeros((3, 116), np.float32)
        resp[2, 6] = 1
        self.assertEqual(segchars.template_match(resp), [6, 21, 46, 61, 77, 94, 111])
        resp = np.zeros((3, 116), np.float32)
        resp[2, 7] = 1
        self.assertEqual(segchars.template_match(resp), [0, 15, 40, 55, 71, 88, 105])
        self.assertIsNone(segchars.template_match(np.zeros((3, 105), np.float32)))

    def test_avgfilter_ends(self):
        out = segchars.avgfilter(np.ones(116, np.float32))
        np.testing.assert_allclose(out[[0, 1, 2, 3, 108, 109, 112, 113]],
                                   [0.389, 0.611, 0.822, 1, 1, 0.822, 0.178, 0], atol=1e-3)

    def test_refinement_boxes(self):
        gray = np.full((36, 140), 40, np.uint8)
        pts = [0, 15, 40, 55, 71, 88, 105]
        for p in pts[1:]:
            gray[6:28, p + 5:p + 14] = 230
        rects = segchars.refine_region(gray, pts)
        self.assertEqual(rects[0], (0, 0, 22, 35))
        self.assertEqual(rects[1], (15, 1, 18, 32))
        self.assertEqual(rects[6], (108, 4, 15, 26))


if __name__ == "__main__":
    unittest.main()
