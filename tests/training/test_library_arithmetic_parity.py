#!/usr/bin/python3
"""The training code's copies of the library's integer arithmetic give the
library's answers: detection's widening (cascade.geometry.widen against
widenDetection) and the trimmer's columns (library_inputs.trim_columns
against trimmedColumns), on random and edge-case numbers.

usage: test_library_arithmetic_parity.py LIBRARY_ARITHMETIC_PROBE
"""

import os
import subprocess
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
from cascade import geometry  # noqa: E402

PROBE = None   # the library_arithmetic_probe program, from the command line


def ask(questions):
    """The probe's answer line to each question line."""
    run = subprocess.run([PROBE], input="".join(q + "\n" for q in questions), capture_output=True, text=True,
                         timeout=60)
    answers = run.stdout.splitlines()
    if run.returncode != 0 or len(answers) != len(questions):
        raise AssertionError("probe failed (%d): %s %s" % (run.returncode, run.stderr, answers[-3:]))
    return answers


class Widening(unittest.TestCase):
    def test_matches_the_library(self):
        rng = np.random.default_rng(3)
        cases = []
        for _ in range(3000):
            rows, cols = int(rng.integers(20, 1500)), int(rng.integers(20, 2500))
            w, h = int(rng.integers(1, cols + 1)), int(rng.integers(1, rows + 1))
            # boxes well inside, at the edges and reaching past them
            x, y = int(rng.integers(-5, cols - w + 6)), int(rng.integers(-5, rows - h + 6))
            cases.append((x, y, w, h, rows, cols))
        cases += [(0, 0, 40, 9, 9, 40), (10, 10, 7, 3, 20, 20), (0, 0, 1, 1, 2, 2), (95, 30, 40, 10, 50, 140)]
        answers = ask(["widen %d %d %d %d %d %d" % c for c in cases])
        for case, answer in zip(cases, answers):
            x, y, w, h, rows, cols = case
            self.assertEqual(" ".join(map(str, geometry.widen((x, y, w, h), rows, cols))), answer, case)


class TrimColumns(unittest.TestCase):
    def test_matches_the_library(self):
        rng = np.random.default_rng(4)
        special = [np.nan, np.inf, -np.inf, 1e30, -1e30, 3e9, -3e9, -1.2, 2.5, 0.0, 1.0, -0.0, 0.1, 0.9,
                   np.nextafter(np.float32(1), np.float32(2)), 2.0 ** 31 / 104]
        edges = [np.float32(e) for e in special] + [np.float32(e) for e in rng.uniform(-3, 4, 400)]
        margins = [library_facts.FREE_MARGINS, library_facts.BASED_MARGINS, (0, 0), (-3, -5), (40, 60)]
        cases = []
        for _ in range(4000):
            left, right = (edges[int(i)] for i in rng.integers(len(edges), size=2))
            cols = int(rng.choice([1, 2, 3, 12, 66, 104, 140, 333, 2400]))
            cases.append((left, right, cols, margins[int(rng.integers(len(margins)))]))
        cases += [(np.float32(-1.2), np.float32(0.9), 104, library_facts.FREE_MARGINS),
                  (np.float32(0.02), np.float32(0.99), 104, library_facts.FREE_MARGINS)]
        answers = ask(["trim %.9g %.9g %d %d %d" % (l, r, c, m[0], m[1]) for l, r, c, m in cases])
        for (left, right, cols, m), answer in zip(cases, answers):
            columns = library_inputs.trim_columns(left, right, cols, m)
            self.assertEqual("%d %d" % (columns or (0, 0)), answer, (left, right, cols, m))
        # the worked examples: a finite edge far outside still trims
        self.assertEqual(answers[-2:], ["0 100", "0 103"])


class Probe(unittest.TestCase):
    def test_refuses_a_line_it_cannot_read(self):
        run = subprocess.run([PROBE], input="trim 0.1\nwiden 1 2\n", capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual([line.startswith("error:") for line in run.stdout.splitlines()], [True, True])


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
