"""A temperature folded into the plate reader's exported last layer: through
the Caffe files and OpenCV's dnn the scores become softmax(z / T) with the
same best class at every step, and lpr_recognize (the C++ reader and its
decoder) gives the same texts with the confidence those scores give.

    test_folded_temperature.py LPR_RECOGNIZE
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import caffe_export  # noqa: E402
import confidence_curve  # noqa: E402
import library_facts  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import synthetic  # noqa: E402

TOOL = None
TEMPERATURES = (1.0, 2.0, 0.5)


def expected_reading(scores):
    """Text and confidence of 1 x 84 x T x 1 scores by the library's rule:
    best class per step, runs once, blanks dropped, of two leading
    province-or-special characters the more confident kept, the mean score
    of the kept characters."""
    steps = scores[0, :, :, 0].T
    kept, prev = [], None
    for row in steps:
        c = int(row.argmax())
        if c != library_inputs.BLANK and c != prev:
            kept.append((c, float(row[c])))
        prev = c
    in_range = [c <= plates.TABLE_RANGES["PROVINCE_LAST"] or c >= plates.TABLE_RANGES["LETTER_LAST"] for c, _ in kept]
    if len(kept) >= 2 and in_range[0] and in_range[1]:
        kept = [kept[1] if kept[1][1] > kept[0][1] else kept[0]] + kept[2:]
    text = "".join(plates.CH_PLATE_CODE[c] for c, _ in kept)
    return text, float(np.mean([s for _, s in kept])) if kept else 0.0


class FoldedTemperature(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        rng = np.random.default_rng(11)
        cls.images = []
        for k, kind in enumerate(("blue", "yellow", "green", "blue", "white_police")):
            crop, _ = synthetic.plate_crop(rng, plates.render_plate(rng, kind))
            path = os.path.join(cls.tmp.name, "plate%d.png" % k)
            cv2.imwrite(path, crop)
            cls.images.append((path, crop))
        # the shipped reader, exported again at each temperature into a full model folder
        cls.readers = {}
        for t in TEMPERATURES:
            folder = os.path.join(cls.tmp.name, "T%g" % t)
            stem = confidence_curve.folder_with_reader(library_facts.MODEL_DIR, folder)
            confidence_curve.export_with_temperature(library_facts.model_stem(library_facts.MODEL_DIR, "SEQUENCE"),
                                                     t, stem)
            cls.readers[t] = (folder, stem)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def scores(self, t, crop):
        return caffe_export.opencv_forward(self.readers[t][1], library_inputs.sequence_blob(crop)[None])

    def test_scores_are_the_tempered_softmax_with_the_same_best_classes(self):
        for _, crop in self.images:
            base = self.scores(1.0, crop)
            log_base = np.log(np.maximum(base, 1e-30))
            for t in TEMPERATURES[1:]:
                with self.subTest(t=t):
                    got = self.scores(t, crop)
                    np.testing.assert_array_equal(got.argmax(1), base.argmax(1))
                    # softmax(z / T) is base ** (1 / T), normalised per step
                    want = np.exp(log_base / t)
                    want /= want.sum(1, keepdims=True)
                    self.assertLess(np.abs(got - want).max(), 1e-4)

    def test_the_reader_tool_reads_the_same_text_with_the_tempered_confidence(self):
        paths = [p for p, _ in self.images]
        texts = {}
        for t in TEMPERATURES:
            out = subprocess.run([TOOL, "--models", self.readers[t][0], "--plate"] + paths, check=True,
                                 stdout=subprocess.PIPE).stdout.decode("utf-8")
            records = [json.loads(line) for line in out.splitlines() if line.strip()]
            self.assertEqual([r["image"] for r in records], paths)
            for (path, crop), record in zip(self.images, records):
                plate = record["plates"][0]
                text, confidence = expected_reading(self.scores(t, crop))
                with self.subTest(t=t, image=os.path.basename(path)):
                    self.assertEqual(plate["text"], text)
                    self.assertAlmostEqual(plate["confidence"], confidence, delta=1e-4)
                    texts.setdefault(path, set()).add(plate["text"])
        # the texts do not depend on the temperature (here: no tie of two leading provinces changes sides)
        self.assertTrue(all(len(v) == 1 for v in texts.values()), texts)
        self.assertTrue(all(len(next(iter(v))) >= 7 for v in texts.values()), texts)   # plates were read


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
