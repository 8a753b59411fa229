#!/usr/bin/python3
"""lpr_recognize's command-line contract, end to end with fixture models.

usage: recognize_cli_test.py LPR_RECOGNIZE FIXTURE_MODELS_DIR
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

BINARY = None
FIXTURES = None

# Fixture file -> the name the tool loads from its model directory.
MODEL_FILES = {
    "cascade_never.xml": "cascade.xml",
    "trimmer_fixed.prototxt": "HorizonalFinemapping.prototxt",
    "trimmer_fixed.caffemodel": "HorizonalFinemapping.caffemodel",
    "segmentation.prototxt": "Segmentation.prototxt",
    "segmentation.caffemodel": "Segmentation.caffemodel",
    "characters.prototxt": "CharacterRecognization.prototxt",
    "characters.caffemodel": "CharacterRecognization.caffemodel",
    "sequence_colors.prototxt": "SegmentationFree.prototxt",
    "sequence_colors.caffemodel": "SegmentationFree.caffemodel",
}


class RecognizeCli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lpr_cli_")
        models = os.path.join(self.dir, "model")
        os.mkdir(models)
        for source, name in MODEL_FILES.items():
            shutil.copy(os.path.join(FIXTURES, source), os.path.join(models, name))
        # A plate crop the colour fixture reads as "京0": red left, blue right.
        crop = np.zeros((24, 94, 3), np.uint8)
        crop[:, :47] = (0, 0, 255)
        crop[:, 47:] = (255, 0, 0)
        self.crop = os.path.join(self.dir, 'plate "one".png')
        cv2.imwrite(self.crop, crop)
        self.scene = os.path.join(self.dir, "scene.png")
        cv2.imwrite(self.scene, np.full((480, 640, 3), 90, np.uint8))
        self.broken = os.path.join(self.dir, "broken.jpg")
        with open(self.broken, "wb") as f:
            f.write(b"not a picture")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_tool(self, *args):
        # The default model directory is "model" in the working directory.
        return subprocess.run([BINARY, *args], cwd=self.dir, capture_output=True, text=True, timeout=60)

    def lines(self, result):
        return [json.loads(line) for line in result.stdout.splitlines()]

    def test_one_object_per_image_in_order(self):
        result = self.run_tool(self.scene, "--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        scene, crop = self.lines(result)
        self.assertEqual(list(scene), ["image", "width", "height", "ms", "plates"])
        self.assertEqual((scene["image"], scene["width"], scene["height"]), (self.scene, 640, 480))
        self.assertEqual(crop["image"], self.crop)
        self.assertGreaterEqual(scene["ms"], 0)

    def test_plate_crops_are_read_whole(self):
        result = self.run_tool("--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        (line,) = self.lines(result)
        (plate,) = line["plates"]
        self.assertEqual(plate["text"], "京0")
        self.assertGreater(plate["confidence"], 0.85)
        self.assertEqual(plate["rect"], [0, 0, 94, 24])

    def test_a_scene_without_plates(self):
        (line,) = self.lines(self.run_tool("--method", "free", self.scene))
        self.assertEqual(line["plates"], [])

    def test_unreadable_images_fail_alone(self):
        missing = os.path.join(self.dir, "missing.png")
        result = self.run_tool(self.broken, self.scene, missing)
        self.assertEqual(result.returncode, 1)
        broken, scene, gone = self.lines(result)
        self.assertEqual(set(broken), {"image", "error"})
        self.assertEqual(broken["image"], self.broken)
        self.assertEqual(gone["image"], missing)
        self.assertIn("plates", scene)

    def test_missing_model_stops_naming_the_file(self):
        os.remove(os.path.join(self.dir, "model", "SegmentationFree.caffemodel"))
        result = self.run_tool(self.scene)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn("SegmentationFree.caffemodel", result.stderr)

    def test_models_option_and_bad_usage(self):
        os.rename(os.path.join(self.dir, "model"), os.path.join(self.dir, "elsewhere"))
        result = self.run_tool("--models", os.path.join(self.dir, "elsewhere"), "--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        for args in ([], ["--method", "sideways", self.scene], ["--models"], ["--frobnicate", self.scene]):
            result = self.run_tool(*args)
            self.assertNotEqual(result.returncode, 0, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("lpr_recognize", result.stderr, args)


if __name__ == "__main__":
    BINARY, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
