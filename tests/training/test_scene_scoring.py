"""Scoring of the system's candidates against labelled scene plates: a
rectangle finds at most one plate (merged neighbours come back as one
candidate with one reading), a plate may be found by several rectangles,
and a rectangle that finds nothing is a false candidate."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import eval_scenes  # noqa: E402


def plate(text, x, y, w=120, h=36):
    return {"plate": text, "x": x, "y": y, "w": w, "h": h,
            "rotated": {"cx": x + w / 2, "cy": y + h / 2, "w": w, "h": h, "angle": 0}}


def candidate(text, rect, accepted=True):
    return {"text": text, "confidence": 0.95 if accepted else 0.5, "rect": rect, "accepted": accepted}


# Two plates side by side, 10 pixels apart.
A, B = plate("皖A12345", 100, 100), plate("皖B67890", 230, 100)


class Scoring(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (why, candidates, found, false candidates, exact, accepted right, accepted on no plate)
            ("one candidate on each plate",
             [candidate(A["plate"], (90, 90, 140, 56)), candidate(B["plate"], (220, 90, 140, 56))], 2, 0, 2, 2, 0),
            ("one merged candidate over both finds only the plate it overlaps most, A",
             [candidate(A["plate"], (90, 90, 255, 56))], 1, 0, 1, 1, 0),
            ("the merged candidate's reading is not credited to B as well",
             [candidate(B["plate"], (90, 90, 255, 56))], 1, 0, 0, 0, 0),
            ("two candidates on one plate: found once, neither false",
             [candidate(A["plate"], (90, 90, 140, 56)), candidate("皖A1234", (95, 92, 135, 50), False)],
             1, 0, 1, 1, 0),
            ("a candidate away from both is false, and its accepted reading is on no plate",
             [candidate("皖C00000", (400, 300, 140, 56))], 0, 1, 0, 0, 1),
            ("a candidate holding A's centre with too little overlap finds nothing",
             [candidate(A["plate"], (0, 0, 400, 300))], 0, 1, 0, 0, 1),
        ]
        for why, cands, found, false, exact, right, on_no_plate in cases:
            with self.subTest(why):
                figures = eval_scenes.score({"scene.jpg": cands}, {"scene.jpg": [A, B]})
                self.assertEqual(figures["found"], found)
                self.assertEqual(figures["false_candidates_per_image"], false)
                self.assertEqual(figures["exact"], exact)
                self.assertEqual(figures["accepted_correct"], right)
                self.assertEqual(figures["accepted_on_no_plate"], on_no_plate)


if __name__ == "__main__":
    unittest.main()
