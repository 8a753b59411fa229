"""Plate-level stage thresholds: the shipped cascade's first stage raised on
a scene with rendered plates keeps finding the plates with most of their
hits, while passing fewer windows; rewriting thresholds touches nothing else."""

import os
import sys
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import plate_thresholds  # noqa: E402
import plates  # noqa: E402

CASCADE = library_facts.detector_file(library_facts.MODEL_DIR)


def scene_with_plates():
    """A 640 x 360 grey scene with two level rendered plates 180 pixels
    wide, and their labels as the real scenes' ground truth gives them."""
    scene = np.random.default_rng(1).integers(100, 130, (360, 640, 3)).astype(np.uint8)
    labels = []
    for seed, (x, y) in ((0, (40, 60)), (4, (380, 240))):
        image = plates.render_plate(np.random.default_rng(seed), "blue")["image"]
        w = 180
        h = int(round(w * image.shape[0] / image.shape[1]))
        scene[y:y + h, x:x + w] = cv2.resize(image, (w, h), interpolation=cv2.INTER_AREA)
        labels.append({"x": x, "y": y, "w": w, "h": h})
    return cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY), labels


def windows_passing(xml, grey):
    return len(plate_thresholds.raw_boxes(plate_thresholds.load_cascade(xml), grey))


class Thresholds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(CASCADE, encoding="utf-8") as f:
            cls.xml = f.read()
        cls.grey, cls.labels = scene_with_plates()

    def test_rewriting_the_same_thresholds_changes_no_detection(self):
        thresholds = plate_thresholds.stage_thresholds(self.xml)
        self.assertGreater(len(thresholds), 1)
        same = plate_thresholds.with_thresholds(self.xml, thresholds)
        plates_hit = plate_thresholds.PlateHits([self.grey], [self.labels])
        for a, b in zip(plates_hit.measure(self.xml), plates_hit.measure(same)):
            np.testing.assert_array_equal(a, b)
        with self.assertRaises(ValueError):
            plate_thresholds.with_thresholds(self.xml, thresholds + [0.0])

    def test_first_stage_raised_keeps_the_plates_and_passes_fewer_windows(self):
        plates_hit = plate_thresholds.PlateHits([self.grey], [self.labels])
        hits0, found0 = plates_hit.measure(self.xml)
        self.assertTrue(found0.all(), "the fixture's plates must be found to begin with")

        raised = plate_thresholds.raise_thresholds(self.xml, plates_hit, n_stages=1, keep=0.7, steps=6,
                                                   log=lambda line: None)
        before, after = plate_thresholds.stage_thresholds(self.xml), plate_thresholds.stage_thresholds(raised)
        self.assertGreater(after[0], before[0])
        self.assertEqual(after[1:], before[1:])

        hits, found = plates_hit.measure(raised)
        self.assertTrue(found.all())
        self.assertTrue((hits >= np.ceil(0.7 * hits0)).all(), (hits, hits0))
        # the raised first stage alone lets fewer of the scene's windows through
        self.assertLess(windows_passing(eval_scenes.first_stages(raised, 1), self.grey),
                        windows_passing(eval_scenes.first_stages(self.xml, 1), self.grey))


class Bisection(unittest.TestCase):
    def test_highest_passing_value(self):
        cases = [
            # (what, low, high, limit: values up to it pass)
            ("limit inside the range", 0.0, 1.0, 0.3),
            ("every value passes", 0.0, 1.0, 5.0),
            ("only the low end passes", -1.0, 1.0, -1.0),
        ]
        for what, low, high, limit in cases:
            found = plate_thresholds.highest_passing(low, high, lambda v: v <= limit, steps=10)
            with self.subTest(what):
                self.assertLessEqual(found, limit)
                self.assertGreaterEqual(found, min(limit, high) - (high - low) / 2 ** 10)


if __name__ == "__main__":
    unittest.main()
