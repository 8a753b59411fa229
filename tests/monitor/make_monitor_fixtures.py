#!/usr/bin/python3
"""Regenerates the monitor's end-to-end fixture models in fixtures/.

They let lpr_monitor read plates from a synthetic recording with known
answers, without trained models:

- cascade_flat.xml: an LBP cascade that accepts exactly the windows whose
  grey level is flat (every LBP code 255 in two stacked features). On a
  frame whose background is a grey ramp rising to the right and downwards,
  only windows inside a flat patch, the "plate", pass.
- sequence_chroma: SegmentationFree contract. Each plate column is read by
  its colour away from grey: four characters have a colour direction each
  (CHARACTER_COLOURS), grey of any brightness is the blank. All colours
  have the same grey level, so the plate is one flat patch for the cascade.
  Scores stay near 0.95, so readings pass the monitor's confidence test.

plate_image() paints a plate text as colour stripes separated by grey;
the end-to-end test builds its recording with it.

Run: /usr/bin/python3 tests/monitor/make_monitor_fixtures.py
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))

OUT = os.path.join(HERE, "fixtures")
NUM_CLASSES = 84
BLANK = 83
PLATE_GREY = 200

# Table index -> colour (R, G, B); each has the grey level PLATE_GREY under
# OpenCV's BGR to grey conversion.
CHARACTER_COLOURS = {
    0: (235, 210, 61),    # 京: yellowish
    41: (130, 250, 129),  # A: greenish
    42: (170, 205, 253),  # B: bluish
    31: (255, 162, 248),  # 0: magenta
}
TEXT_INDEX = {"京": 0, "A": 41, "B": 42, "0": 31}

# A chroma of this share of a character's own chroma wins over the blank.
BLANK_SHARE = 0.3
SCALE = 0.1        # score = SCALE * chroma projection + LEVEL
LEVEL = 0.95


def chroma_direction(rgb):
    v = np.array(rgb, np.float64) / 255.0
    d = v - v.mean()
    return d / np.linalg.norm(d), np.linalg.norm(d)


def sequence_chroma():
    from caffe_writer import CaffeNet
    weights = np.zeros((NUM_CLASSES, 3, 1, 40), np.float32)
    bias = np.full(NUM_CLASSES, -10.0, np.float32)
    smallest = min(chroma_direction(c)[1] for c in CHARACTER_COLOURS.values())
    for index, colour in CHARACTER_COLOURS.items():
        direction, _ = chroma_direction(colour)
        # Input channels are R, G, B scaled to [0, 1]; the 1 x 40 kernel
        # averages one plate column.
        for k in range(3):
            weights[index, k, 0, :] = SCALE * direction[k] / 40.0
        bias[index] = LEVEL
    bias[BLANK] = LEVEL + SCALE * BLANK_SHARE * smallest
    net = CaffeNet("sequence_chroma", (1, 3, 160, 40))
    net.layer("steps", "Convolution", "data", "steps",
              convolution_param={"num_output": NUM_CLASSES, "kernel_h": 1, "kernel_w": 40},
              blobs=[weights, bias])
    net.save(os.path.join(OUT, "sequence_chroma"))


def cascade_flat():
    # One stage of two stumps, each worth 1 when its feature's LBP code is
    # 255 (all eight neighbour blocks at least as bright as the centre);
    # the stage needs both. Code 255 is bit 31 of subset word 7.
    stump = ("<_><internalNodes>0 -1 %d 0 0 0 0 0 0 0 -2147483648</internalNodes>"
             "<leafValues>1. 0.</leafValues></_>")
    xml = """<?xml version="1.0"?>
<opencv_storage>
<cascade type_id="opencv-cascade-classifier">
  <stageType>BOOST</stageType>
  <featureType>LBP</featureType>
  <height>8</height>
  <width>24</width>
  <featureParams><maxCatCount>256</maxCatCount></featureParams>
  <stages>
    <_>
      <stageThreshold>2.</stageThreshold>
      <weakClassifiers>%s%s</weakClassifiers></_></stages>
  <features>
    <_><rect>0 0 8 1</rect></_>
    <_><rect>0 5 8 1</rect></_></features></cascade>
</opencv_storage>
""" % (stump % 0, stump % 1)
    with open(os.path.join(OUT, "cascade_flat.xml"), "w") as f:
        f.write(xml)


def ramp_background(width, height):
    """Grey rising to the right and downwards, always darker than the plate."""
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32)
    grey = 20 + 130 * (xs / width + ys / height) / 2
    return np.repeat(grey[:, :, None], 3, axis=2).astype(np.uint8)


def plate_image(text, width, height):
    """The text as colour stripes (BGR): grey margins, grey between characters."""
    plate = np.full((height, width, 3), PLATE_GREY, np.uint8)
    characters = list(text)
    margin = int(width * 0.2)
    slots = 2 * len(characters) - 1
    slot = (width - 2 * margin) / slots
    for i, ch in enumerate(characters):
        r, g, b = CHARACTER_COLOURS[TEXT_INDEX[ch]]
        x0 = margin + int(round(2 * i * slot))
        x1 = margin + int(round((2 * i + 1) * slot))
        plate[:, x0:x1] = (b, g, r)
    return plate


def main():
    os.makedirs(OUT, exist_ok=True)
    sequence_chroma()
    cascade_flat()


if __name__ == "__main__":
    main()
