"""Figures of readings for the province, the rest of the plate and each
plate colour, and the plate colour judged from the pixels."""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import plates  # noqa: E402
import reading_figures  # noqa: E402
import realdata  # noqa: E402

R = reading_figures.Reading


class Figures(unittest.TestCase):
    def test_province_rest_and_colour_rows(self):
        readings = [
            R("皖A12345", "皖A12345", True, "blue"),     # right
            R("湘A12345", "桂A12345", True, "blue"),     # accepted, province wrong
            R("皖A12345", "皖A1234", False, "yellow"),   # a character dropped, not accepted
            R("皖AD12345", "", False, "green"),          # nothing read
            R("浙B88888", "浙B88886", True, "yellow"),   # accepted, a serial character wrong
        ]
        rows = {name: rest for name, *rest in reading_figures.figures(readings)}
        # (plates, exact, accepted, right among accepted)
        self.assertEqual(rows["plate"], [5, 1, 3, 1])
        self.assertEqual(rows["province"], [5, 3, 3, 2])
        self.assertEqual(rows["rest"], [5, 2, 3, 2])
        self.assertEqual(rows["blue plates"], [2, 1, 2, 1])
        self.assertEqual(rows["yellow plates"], [2, 0, 1, 0])
        self.assertEqual(rows["green plates"], [1, 0, 0, 0])
        self.assertEqual(len(reading_figures.table(readings)), 1 + len(rows))


class PlateColour(unittest.TestCase):
    def test_rendered_plates_of_each_colour(self):
        rng = np.random.default_rng(2)
        for kind in ("blue", "yellow", "green"):
            for _ in range(5):
                plate = plates.render_plate(rng, kind)
                with self.subTest(kind=kind, text=plate["text"]):
                    self.assertEqual(realdata.plate_colour(plate["image"], plate["text"]), kind)


if __name__ == "__main__":
    unittest.main(verbosity=2)
