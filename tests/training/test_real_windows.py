"""Real windows for the segmenter: windows labelled through the reader's
alignment of a rendered plate whose character centres are known agree with
the labels the rendered training windows get from those centres, and a
plate whose alignment is not trusted gives no windows."""

import os
import sys
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
sys.path.insert(0, HERE)
import library_inputs  # noqa: E402
import real_windows  # noqa: E402
import segchars  # noqa: E402
import test_glyph_bank as fixtures  # noqa: E402
import train_segmentation  # noqa: E402

PLATE_W, PLATE_H = library_inputs.PLATE_SIZE


def plate_140(seed, kind):
    """A rendered plate as the method sees it (140 x 36), its text, its
    characters' true centres, and scores of a reader that aligns it."""
    image, text, boxes = fixtures.flat_plate(seed, kind)
    logp = fixtures.reader_scores(text, boxes)
    scale = PLATE_W / float(image.shape[1])
    centres = np.array([(x0 + x1) / 2.0 * scale for x0, _, x1, _ in boxes])
    return cv2.resize(image, (PLATE_W, PLATE_H), interpolation=cv2.INTER_AREA), text, centres, logp


class LabelsFromAlignment(unittest.TestCase):
    def test_same_labels_as_the_rendered_windows(self):
        for seed, kind in ((4, "blue"), (2, "yellow"), (7, "blue"), (6, "yellow")):
            image, text, centres, logp = plate_140(seed, kind)
            with self.subTest(kind=kind, text=text):
                aligned = real_windows.character_centres(image, text, logp)
                self.assertNotIsInstance(aligned, str)
                # the alignment, measured on the ink, finds each character within a pixel
                self.assertLess(np.abs(aligned - centres).max(), 1.0)
                got = train_segmentation.window_labels(aligned, text)
                want = train_segmentation.window_labels(centres, text)
                both = [(g, w) for g, w in zip(got, want) if g is not None and w is not None]
                self.assertTrue(all(g == w for g, w in both), [x for x, (g, w) in enumerate(zip(got, want))
                                                               if g is not None and w is not None and g != w])
                # hardly any window changes between used and unused
                self.assertGreater(len(both), 0.9 * sum(w is not None for w in want))
                # every character the scan reaches keeps a character window of its kind
                for i, c in enumerate(aligned):
                    x = int(round(c - (segchars.WINDOW_WIDTH - 1) / 2.0))
                    if 0 <= x < len(got):
                        self.assertEqual(got[x], segchars.SEG_CHINESE if i == 0 else segchars.SEG_LETTER_DIGIT)

    def test_windows_are_the_library_scan_blobs(self):
        image, text, _, logp = plate_140(4, "blue")
        plates, refused = real_windows.aligned([(image, text)], [logp])
        self.assertEqual(refused, {})
        x, y = real_windows.labelled_windows(np.random.default_rng(0), plates, None)
        labels = train_segmentation.window_labels(real_windows.character_centres(image, text, logp), text)
        scan = [np.round(segchars.window_blob(w)[0] * 255).astype(np.uint8)
                for w, label in zip(segchars.windows(image), labels) if label is not None]
        self.assertEqual(sorted(y.tolist()), sorted(label for label in labels if label is not None))
        # every blob is one of the scan's, and all three classes occur
        self.assertTrue(all(any(np.array_equal(b, s) for s in scan) for b in x))
        self.assertEqual(set(y.tolist()), {segchars.SEG_LETTER_DIGIT, segchars.SEG_NONE, segchars.SEG_CHINESE})


class RefusedPlates(unittest.TestCase):
    def test_misaligned_plates_give_no_windows(self):
        image, text, _, good = plate_140(4, "blue")
        _, _, boxes = fixtures.flat_plate(4, "blue")
        other = text[:3] + ("1" if text[3] != "1" else "2") + text[4:]
        cases = [("misread", fixtures.reader_scores(other, boxes)),
                 ("spacing", fixtures.reader_scores(text, boxes, shift=(4, -3)))]
        for reason, logp in cases:
            with self.subTest(reason=reason):
                self.assertEqual(real_windows.character_centres(image, text, logp), reason)
                plates, refused = real_windows.aligned([(image, text), (image, text)], [logp, good])
                # the misaligned plate is counted and skipped, the good one kept
                self.assertEqual(refused, {reason: 1})
                self.assertEqual(len(plates), 1)
                self.assertIs(plates[0][0], image)


if __name__ == "__main__":
    unittest.main(verbosity=2)
