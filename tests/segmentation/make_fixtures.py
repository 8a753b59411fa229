#!/usr/bin/python3
"""Regenerates the fixture networks of the segmentation tests.

- char_mean: the character reader's contract (1 x 1 x 30 x 14 in, 65 scores
  out) answering score 0 = mean of the blob and 0 for every other class, so
  that a test can tell characters apart by brightness.
- char_short: the character reader's input with only 10 scores out, a
  network that breaks the reader's contract.
- window_mean: the segmenter's contract (1 x 1 x 22 x 22 in, 3 scores out)
  answering (mean, 1 - mean, mean) of the blob.

Run: /usr/bin/python3 tests/segmentation/make_fixtures.py
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))

from caffe_writer import CaffeNet  # noqa: E402


def char_mean():
    weights = np.zeros((65, 30 * 14), np.float32)
    weights[0] = 1.0 / (30 * 14)
    net = CaffeNet("char_mean", (1, 1, 30, 14))
    net.layer("scores", "InnerProduct", "data", "scores",
              inner_product_param={"num_output": 65}, blobs=[weights, np.zeros(65)])
    net.save(os.path.join(HERE, "fixtures", "char_mean"))


def char_short():
    net = CaffeNet("char_short", (1, 1, 30, 14))
    net.layer("scores", "InnerProduct", "data", "scores",
              inner_product_param={"num_output": 10}, blobs=[np.zeros((10, 30 * 14)), np.zeros(10)])
    net.save(os.path.join(HERE, "fixtures", "char_short"))


def window_mean():
    weights = np.zeros((3, 22 * 22), np.float32)
    weights[0] = 1.0 / (22 * 22)
    weights[1] = -1.0 / (22 * 22)
    weights[2] = 1.0 / (22 * 22)
    net = CaffeNet("window_mean", (1, 1, 22, 22))
    net.layer("scores", "InnerProduct", "data", "scores",
              inner_product_param={"num_output": 3}, blobs=[weights, np.array([0.0, 1.0, 0.0])])
    net.save(os.path.join(HERE, "fixtures", "window_mean"))


if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "fixtures"), exist_ok=True)
    char_mean()
    char_short()
    window_mean()
