"""Real glyphs for the reader's training: the cut from the reader's
alignment lands on the characters of a rendered plate whose character
boxes are known, untrustworthy alignments are refused, and plates redrawn
with other glyphs keep text and pixels together."""

import os
import sys
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import glyph_bank  # noqa: E402
import glyph_plates  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import train_sequence  # noqa: E402

T, C = train_sequence.STEPS, library_inputs.BLANK + 1
WIDTH, HEIGHT = 188, 60     # a plate about as large as the real crops and scene plates


def flat_plate(seed, kind="blue"):
    """A rendered plate scaled to WIDTH x HEIGHT with its character boxes
    in those pixels."""
    plate = plates.render_plate(np.random.default_rng(seed), kind)
    h, w = plate["image"].shape[:2]
    sx, sy = WIDTH / float(w), HEIGHT / float(h)
    image = cv2.resize(plate["image"], (WIDTH, HEIGHT), interpolation=cv2.INTER_AREA)
    boxes = [(x0 * sx, y0 * sy, x1 * sx, y1 * sy) for x0, y0, x1, y1 in plate["char_boxes"]]
    return image, plate["text"], boxes


def reader_scores(text, boxes, shift=None):
    """Log-probabilities of a reader that sees each character at the two
    steps nearest its centre, as the reader is trained to; shift moves one
    character's steps: (index, steps)."""
    fractions = [((x0 + x1) / 2.0 / WIDTH,) * 3 for x0, _, x1, _ in boxes]
    path = train_sequence.step_targets(fractions, library_inputs.encode(text))
    path[path == train_sequence.IGNORE] = library_inputs.BLANK
    if shift:
        k, steps = shift
        c = library_inputs.encode(text)[k]
        where = np.nonzero(path == c)[0]
        path[where] = library_inputs.BLANK
        path[np.clip(where + steps, 0, T - 1)] = c
    logp = np.full((T, C), np.log(1e-4))
    logp[np.arange(T), path] = np.log(0.99)
    return logp


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0)) / (max(a1, b1) - min(a0, b0))


class CutFromAlignment(unittest.TestCase):
    def test_glyphs_and_boxes_land_on_the_characters(self):
        # (plates in a regular face: a bold face's "N" or "8" fills over 80 %
        # of its box at this size and is refused like a blurred blob)
        for seed, kind in ((4, "blue"), (2, "yellow"), (3, "green")):
            image, text, boxes = flat_plate(seed, kind)
            with self.subTest(kind=kind, text=text):
                glyphs, host = glyph_bank.cut_plate(image, text, reader_scores(text, boxes))
                self.assertIsInstance(host, dict)
                self.assertEqual("".join(ch for ch, _ in glyphs), text)
                for (x0, y0, x1, y1), (bx0, by0, bx1, by1) in zip(boxes, host["boxes"]):
                    self.assertGreater(overlap(x0, x1, bx0, bx1), 0.6)
                    self.assertLess(abs(by0 - y0), 0.15 * (y1 - y0))
                    self.assertLess(abs(by1 - y1), 0.15 * (y1 - y0))
                # a glyph is the character's ink: a wide one fills most of its box
                ink, light = glyph_bank.ink_map(image)
                self.assertEqual(light, kind == "blue")
                for (ch, mask), (x0, y0, x1, y1) in zip(glyphs, boxes):
                    if mask.shape[1] >= glyph_bank.NARROW * mask.shape[0]:
                        truth = ink[int(round(y0)):int(round(y1)), int(round(x0)):int(round(x1))] > glyph_bank.INK
                        got = cv2.resize(mask, truth.shape[::-1]) > 127
                        self.assertGreater((got & truth).sum() / float((got | truth).sum()), 0.5, ch)

    def test_untrustworthy_alignments_are_refused(self):
        image, text, boxes = flat_plate(4)
        other = text[:3] + ("1" if text[3] != "1" else "2") + text[4:]
        ink_on_top = np.zeros_like(image)
        ink_on_top[:8] = 255
        tilted = cv2.warpAffine(image, cv2.getRotationMatrix2D((WIDTH / 2, HEIGHT / 2), 10, 1.0), (WIDTH, HEIGHT),
                                borderMode=cv2.BORDER_REPLICATE)
        cases = [
            ("misread", image, reader_scores(other, boxes)),                      # the reader reads another text
            ("spacing", image, reader_scores(text, boxes, shift=(4, -3))),       # centres not spaced like a plate's
            ("faint", np.full_like(image, 128), reader_scores(text, boxes)),     # nothing to see
            ("no character rows", ink_on_top, reader_scores(text, boxes)),       # no ink across the middle
            ("tilted", tilted, reader_scores(text, boxes)),                      # upright cells would cut slants
        ]
        for reason, img, logp in cases:
            with self.subTest(reason=reason):
                self.assertEqual(glyph_bank.cut_plate(img, text, logp), (None, reason))


class ReadInCleanPlates(unittest.TestCase):
    def test_the_shipped_reader_reads_glyphs_but_not_scraps(self):
        rng = np.random.default_rng(1)
        scrap = np.zeros((40, 20), np.uint8)
        scrap[30:, :] = 255                              # a bar: a piece of frame, not a character
        noise = rng.integers(0, 256, (40, 20)).astype(np.uint8)
        cases = [("A", plates.font_glyph(rng, "A"), True), ("7", plates.font_glyph(rng, "7"), True),
                 ("湘", plates.font_glyph(rng, "湘"), True),
                 ("8", scrap, False), ("湘", noise, False), ("湘", scrap, False)]
        scores = glyph_bank.read_in_clean_plates(glyph_bank.reader(), [(c, m) for c, m, _ in cases])
        for (char, _, readable), score in zip(cases, scores):
            with self.subTest(char=char, readable=readable):
                self.assertEqual(score >= glyph_bank.MIN_CLEAN_SCORE, readable, score)


class RedrawnPlates(unittest.TestCase):
    def setUp(self):
        image, text, boxes = flat_plate(5)
        glyphs, host = glyph_bank.cut_plate(image, text, reader_scores(text, boxes))
        self.bank = {"glyphs": {}, "hosts": [host]}
        for ch, mask in glyphs:
            self.bank["glyphs"].setdefault(ch, []).append(mask)
        self.host = host

    def test_real_plate_takes_new_characters_of_the_same_kind(self):
        rng = np.random.default_rng(0)
        source = glyph_plates.glyph_source(self.bank)
        provinces = set()
        for _ in range(12):
            image, text, _ = glyph_plates.on_real_plate(rng, self.host, source)
            self.assertEqual(image.shape, self.host["image"].shape)
            self.assertIn(text[0], plates.PROVINCES)
            self.assertIn(text[1], plates.LETTERS)
            self.assertTrue(all(c in plates.ALNUM for c in text[2:]))
            provinces.add(text[0])
            # the province box is repainted: its pixels change
            x0, y0, x1, y1 = self.host["boxes"][0]
            diff = np.abs(image[y0:y1, x0:x1].astype(int) - self.host["image"][y0:y1, x0:x1]).mean()
            self.assertGreater(diff, 3.0)
        self.assertGreater(len(provinces), 6)

    def test_cut_province_moves_the_character_boxes_with_the_pixels(self):
        rng = np.random.default_rng(3)
        source = glyph_plates.glyph_source(self.bank)
        widths = set()
        for _ in range(30):
            plate = glyph_plates.rendered_plate(rng, source, damage_rate=1.0)
            w = plate["image"].shape[1]
            widths.add(w)
            if w < plates.layout(len(plate["text"]))[0]:      # cut into the province
                self.assertEqual(plate["char_boxes"][0][0], 0)
            self.assertTrue(all(0 <= x0 < x1 <= w for x0, _, x1, _ in plate["char_boxes"]))
        self.assertGreater(len(widths), 1)      # some were cut, some blurred or covered


if __name__ == "__main__":
    unittest.main(verbosity=2)
