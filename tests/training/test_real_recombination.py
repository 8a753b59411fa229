"""Recombining real crops for the plate reader: the CTC forced alignment
finds each character's steps, and shuffling moves every character's pixels
together with its label."""

import os
import sys
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import library_inputs  # noqa: E402
import recombination  # noqa: E402

T, C = 40, library_inputs.BLANK + 1


def score_map(path):
    """log-probabilities that strongly favour class path[t] at step t."""
    logp = np.full((T, C), np.log(1e-4))
    for t, c in enumerate(path):
        logp[t, c] = np.log(0.99)
    return logp


class ForcedAlignment(unittest.TestCase):
    def test_spans_of_characters(self):
        b = library_inputs.BLANK
        a, one = library_inputs.encode("A")[0], library_inputs.encode("1")[0]
        cases = [
            # (best path per step, label, expected (first, last) step per character)
            ([b] * 5 + [a] * 3 + [b] * 10 + [one] * 2 + [b] * 20, [a, one], [(5, 7), (18, 19)]),
            # a repeated character needs the blank between its two runs
            ([b] * 5 + [one] * 2 + [b] + [one] * 2 + [b] * 30, [one, one], [(5, 6), (8, 9)]),
            # characters at the very first and last step
            ([a] + [b] * 38 + [one], [a, one], [(0, 0), (39, 39)]),
        ]
        for path, label, spans in cases:
            with self.subTest(spans=spans):
                got = recombination.forced_alignment(score_map(path), label)
                self.assertEqual([tuple(s) for s in got], spans)

    def test_label_the_scores_disagree_with_still_aligns_in_order(self):
        b = library_inputs.BLANK
        a, one, two = library_inputs.encode("A12")
        path = [b] * 4 + [a] * 2 + [b] * 10 + [one] * 2 + [b] * 22
        spans = recombination.forced_alignment(score_map(path), [a, two, one])
        self.assertTrue(all(first <= last for first, last in spans))
        self.assertTrue(all(s1[0] > s0[1] for s0, s1 in zip(spans, spans[1:])))


def striped_crop(text, width=12, head=30, tail=7):
    """A crop whose letters and digits are columns of their own grey value,
    with a head and a right margin of other values."""
    cols = [np.full((24, head, 3), 10, np.uint8)]
    cols += [np.full((24, width, 3), 100 + 10 * i, np.uint8) for i in range(len(text) - 2)]
    cols.append(np.full((24, tail, 3), 250, np.uint8))
    img = np.hstack(cols)
    w = img.shape[1]
    cuts = [(head + width * i) / float(w) for i in range(len(text) - 1)]
    return img, cuts


class ShuffleCharacters(unittest.TestCase):
    def test_pixels_travel_with_their_characters(self):
        text = "皖A12345"
        img, cuts = striped_crop(text)
        value_of = {text[2 + i]: 100 + 10 * i for i in range(5)}
        rng = np.random.default_rng(3)
        for _ in range(20):
            out, new_text = recombination.shuffle_characters(rng, img, text, cuts, tail_cut=0.5)
            self.assertEqual(new_text[:2], "皖A")
            self.assertEqual(sorted(new_text[2:]), sorted(text[2:]))
            np.testing.assert_array_equal(out[:, :30], img[:, :30])
            for i, ch in enumerate(new_text[2:]):
                self.assertEqual(int(out[0, 30 + 12 * i + 6, 0]), value_of[ch])
            self.assertIn(out.shape[1], (img.shape[1], img.shape[1] - 7))

    def test_donor_characters_bring_their_labels(self):
        img, cuts = striped_crop("皖A12345")
        donor_img, donor_cuts = striped_crop("皖B67890", width=20)
        donor_img[:, 30:] = 200          # every donor character is a 200 column
        rng = np.random.default_rng(5)
        for _ in range(20):
            out, new_text = recombination.shuffle_characters(rng, img, "皖A12345", cuts,
                                                              (donor_img, "皖B67890", donor_cuts), tail_cut=0)
            taken = [c for c in new_text[2:] if c in "67890"]
            self.assertIn(len(taken), (1, 2))
            self.assertEqual(len(new_text), 7)

    def test_unusable_cuts_leave_the_crop_alone(self):
        img, cuts = striped_crop("皖A12345")
        cuts[3] = cuts[2]                 # an empty piece
        out, text = recombination.shuffle_characters(np.random.default_rng(0), img, "皖A12345", cuts)
        self.assertEqual(text, "皖A12345")
        self.assertIs(out, img)


if __name__ == "__main__":
    unittest.main()
