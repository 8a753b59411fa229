"""Plate cascade trainer: the LBP codes, the stage decisions and the XML
must be exactly what cv2.CascadeClassifier evaluates, a tiny cascade trained
in seconds must find a rendered plate, and the shipped model must load as
the detector expects it."""

import json
import os
import sys
import tempfile
import unittest

import cv2
import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "training"))

from cascade import boost, geometry, haar, lbp, samples  # noqa: E402
import eval_scenes  # noqa: E402
import library_facts  # noqa: E402
import train_cascade  # noqa: E402
import plates  # noqa: E402

# Detection's smallest and largest search window, as the pipeline passes them.
DETECTION_SIZES = (library_facts.DETECTION_MIN_SIZE, library_facts.DETECTION_MAX_SIZE)



def load(xml):
    fd, path = tempfile.mkstemp(suffix=".xml")
    with os.fdopen(fd, "w") as f:
        f.write(xml)
    cc = cv2.CascadeClassifier()
    ok = cc.load(path)
    os.unlink(path)
    return cc, ok


def random_cascade(rng, features, n_stages=3, n_weak=4, trees=False):
    """Random stumps, or with trees=True a mix of stumps and three-node trees."""
    def node():
        return int(rng.integers(len(features))), rng.random(256) < 0.5

    c = lbp.Cascade()
    for _ in range(n_stages):
        weaks = []
        for k in range(n_weak):
            if trees and k % 2 == 0:
                (f0, s0), (f1, s1), (f2, s2) = node(), node(), node()
                weaks.append(lbp.Tree([(f0, s0, 1, 2), (f1, s1, 0, -1), (f2, s2, -2, -3)],
                                      rng.normal(size=4)))
            else:
                weaks.append(node() + (np.float32(rng.normal()), np.float32(rng.normal())))
        c.stages.append((np.float32(rng.normal(-1.0, 0.5)), weaks))
    return c


def texture(rng, h, w):
    """Smooth noise with lines: something that is not a plate."""
    img = cv2.resize(rng.normal(120, 50, (h // 8 + 2, w // 8 + 2)).astype(np.float32), (w, h),
                     interpolation=cv2.INTER_CUBIC)
    img += rng.normal(0, 8, (h, w)).astype(np.float32)
    for _ in range(6):
        cv2.line(img, tuple(int(v) for v in rng.integers(0, w, 2)), tuple(int(v) for v in rng.integers(0, h, 2)),
                 float(rng.uniform(0, 255)), int(rng.integers(1, 4)))
    return cv2.cvtColor(np.clip(img, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)


def scene_with_plate(rng, plate_w, size=(360, 200)):
    w, h = size
    scene = texture(rng, h, w)
    plate = plates.render_plate(rng, "blue")["image"]
    ph = int(round(plate_w * plate.shape[0] / plate.shape[1]))
    x0, y0 = (w - plate_w) // 2, (h - ph) // 2
    scene[y0:y0 + ph, x0:x0 + plate_w] = cv2.resize(plate, (plate_w, ph), interpolation=cv2.INTER_AREA)
    return scene, (x0, y0, plate_w, ph)


def iou(a, b):
    ix = max(0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    return ix * iy / float(a[2] * a[3] + b[2] * b[3] - ix * iy)


def median_haar_stage(rng, sample):
    """A one-stage Haar cascade of 5 random features, each stump cut at its
    median over `sample`: it accepts a fair share of any textured picture."""
    feats = haar.all_features()
    chosen = [feats[i] for i in rng.choice(len(feats), 5, replace=False)]
    values = haar.feature_values(sample, chosen)
    weaks = [(j, np.float32(np.median(values[:, j])), np.float32(-1.0), np.float32(1.0)) for j in range(5)]
    model = haar.Cascade()
    model.stages.append((np.float32(0.5), weaks))
    return model, chosen


class CascadeSemantics(unittest.TestCase):
    """Our codes, sums and thresholds against OpenCV's own evaluation."""

    def test_random_cascades_match_opencv_window_by_window(self):
        rng = np.random.default_rng(3)
        features = lbp.all_features()
        for trial in range(8):
            # stumps alone, then stumps mixed with trees (OpenCV's general path)
            cascade = random_cascade(rng, features, n_stages=1 + trial % 3, trees=trial >= 4)
            cc, ok = load(lbp.to_xml(cascade, features))
            self.assertTrue(ok)
            self.assertFalse(cc.empty())
            self.assertEqual(cc.getFeatureType(), 1)  # LBP
            self.assertEqual(tuple(cc.getOriginalWindowSize()), (lbp.WIN_W, lbp.WIN_H))
            img = cv2.GaussianBlur(rng.integers(0, 256, (40, 80)).astype(np.uint8), (0, 0), 1.0)
            img[::7] = 255  # ties between block sums
            # at the base size only, every accepted window is reported at (x, y)
            found, levels, weights = cc.detectMultiScale3(
                img, 1.1, 0, minSize=(lbp.WIN_W, lbp.WIN_H), maxSize=(lbp.WIN_W, lbp.WIN_H),
                outputRejectLevels=True)
            got = {(int(x), int(y)): float(np.ravel(weights)[i]) for i, (x, y, w, h) in enumerate(found)} \
                if len(found) else {}
            # OpenCV steps 2 pixels, skips the next position after a
            # first-stage rejection, and its parallel stripes of rows may
            # leave out the last row of positions.
            work_w, work_h = img.shape[1] + 1 - lbp.WIN_W, img.shape[0] + 1 - lbp.WIN_H
            nstripes = -(-work_w // 32)
            stripe = max((work_h // 2 + nstripes - 1) // nstripes, 1) * 2
            positions = [(x, y) for y in range(0, min(work_h, nstripes * stripe), 2)
                         for x in range(0, work_w, 2)]
            wins = np.stack([img[y:y + lbp.WIN_H, x:x + lbp.WIN_W] for x, y in positions])
            codes = lbp.compute_codes(wins, features)
            ours = cascade.accept(codes)
            last = lbp.Cascade.stage_sums(cascade.stages[-1][1], codes)
            for (x, y), s in got.items():
                i = positions.index((x, y))
                self.assertTrue(ours[i], f"OpenCV accepted {(x, y)}, we reject it")
                self.assertAlmostEqual(last[i], s, places=4)
            # and every window we accept at a position OpenCV evaluated is reported
            first_reject = ~lbp.Cascade.passes(lbp.Cascade.stage_sums(cascade.stages[0][1], codes),
                                               cascade.stages[0][0])
            skipped = set()
            for i, (x, y) in enumerate(positions):
                if (x, y) in skipped:
                    continue
                if first_reject[i]:
                    skipped.add((x + 2, y))
                elif ours[i]:
                    self.assertIn((x, y), got, "we accept a window OpenCV rejected")

    def test_scanned_window_count_matches_opencv(self):
        # a cascade that accepts every window returns each scanned window once
        features = lbp.all_features()
        c = lbp.Cascade()
        c.stages.append((np.float32(-1.0), [(0, np.ones(256, bool), np.float32(1), np.float32(1))]))
        cc, ok = load(lbp.to_xml(c, features))
        self.assertTrue(ok)
        for w, h in ((120, 40), (317, 129), (640, 360), (500, 700)):
            grey = np.zeros((h, w), np.uint8)
            found = cc.detectMultiScale(grey, 1.1, 0, cv2.CASCADE_SCALE_IMAGE, *DETECTION_SIZES)
            self.assertEqual(len(found), eval_scenes.windows_scanned(w, h, (lbp.WIN_W, lbp.WIN_H)), (w, h))

    def test_a_written_cascade_reads_back_stage_for_stage(self):
        # training goes on from a shipped file's stages: reading it back
        # must give the same stages, so the file it writes again is the same
        rng = np.random.default_rng(8)
        features = lbp.all_features()
        for trees in (False, True):
            xml = lbp.to_xml(random_cascade(rng, features, n_stages=3, trees=trees), features)
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "cascade.xml")
                with open(path, "w") as f:
                    f.write(xml)
                cascade, read_features = lbp.from_xml(path)
                self.assertEqual(lbp.to_xml(cascade, read_features), xml)
                with open(path, "w") as f:
                    f.write(haar.to_xml([], haar.all_features()[:1]))
                with self.assertRaises(ValueError):
                    lbp.from_xml(path)

    def test_writer_refuses_features_outside_the_window(self):
        c = lbp.Cascade()
        c.stages.append((0.0, [(0, np.ones(256, bool), np.float32(1), np.float32(-1))]))
        for rect in ([29, 0, 4, 2], [0, 4, 2, 3], [0, 0, 0, 1]):
            with self.assertRaises(ValueError):
                lbp.to_xml(c, np.array([rect], np.int32))


class BoxGeometry(unittest.TestCase):
    """The box the detector is trained to return, and detection's widening."""

    def test_widening_matches_the_detector(self):
        cases = [((100, 50, 80, 20), (640, 480), (88, 45, 104, 30)),
                 ((5, 2, 80, 20), (640, 480), (0, 0, 104, 30)),
                 ((600, 470, 40, 10), (640, 480), (594, 468, 45, 11))]
        for box, (cols, rows), want in cases:
            self.assertEqual(geometry.widen(box, rows, cols), want, box)

    def test_characters_fill_more_than_half_of_the_plate_image(self):
        # a 440 mm plate with 90 mm characters, the band exactly its width
        x, y, w, h = geometry.widen(geometry.character_band(1000, 500, 440), 2000, 2000)
        rows = 90 * 36.0 / h
        self.assertGreater(rows, 18 * 1.15)
        self.assertAlmostEqual(w, 440 * 1.3, delta=1)


def accepted_values(sums, threshold):
    return sums >= np.float32(threshold) - np.float32(1e-5)


class HaarSemantics(unittest.TestCase):
    """Haar stumps against OpenCV's own evaluation: normalised values, flat
    windows, stump sides and the stage sum, as the trainer's model sees them."""

    def test_random_haar_stage_matches_opencv_window_by_window(self):
        rng = np.random.default_rng(1)
        feats = haar.all_features()
        img = cv2.GaussianBlur(rng.integers(0, 256, (40, 90)).astype(np.uint8), (0, 0), 1.2)
        img[:, :20] = 128  # windows that are mostly flat are never evaluated
        positions = [(x, y) for y in range(0, 40 - lbp.WIN_H + 1, 2) for x in range(0, 90 - lbp.WIN_W + 1, 2)]
        wins = np.stack([img[y:y + lbp.WIN_H, x:x + lbp.WIN_W] for x, y in positions])
        chosen = [feats[i] for i in rng.choice(len(feats), 6, replace=False)]
        values = haar.feature_values(wins, chosen)
        weaks = []
        for j in range(6):
            # a threshold between two distinct values, so that no window ties with it
            distinct = np.unique(values[:, j])
            k = len(distinct) // 2
            thr = np.float32((distinct[k - 1] + distinct[k]) / 2) if len(distinct) > 1 else np.float32(1.0)
            weaks.append((j, thr, np.float32(rng.normal()), np.float32(rng.normal())))
        sums = haar.stage_sums(weaks, values)
        distinct = np.unique(sums)  # OpenCV adds in double, we in float: keep clear of ties
        stage_thr = np.float32((distinct[len(distinct) // 2 - 1] + distinct[len(distinct) // 2]) / 2)
        usable = haar.norm_factors(wins)[1]
        self.assertTrue(0 < usable.sum() < len(usable))
        model = haar.Cascade()
        model.stages.append((stage_thr, weaks))
        accepted = dict(zip(positions, model.accept(haar.usable_values(wins, chosen))))
        # what a resumed run reads back is the same cascade
        again, again_features = haar.Cascade.from_state(json.loads(json.dumps(model.to_state(chosen))))
        self.assertEqual(again.to_xml(again_features), model.to_xml(chosen))
        # a run going on from these stages with more features keeps their meaning
        more = haar.more_features(chosen, 40, seed=3)
        keys = {tuple(map(tuple, r)) for r in more}
        self.assertEqual(len(keys), 40)
        self.assertFalse(keys & {tuple(map(tuple, r)) for r in chosen})
        np.testing.assert_array_equal(model.accept(haar.usable_values(wins, chosen + more)),
                                      model.accept(haar.usable_values(wins, chosen)))
        rejected_by_stage = dict(zip(positions, usable & ~accepted_values(sums, stage_thr)))
        cc, ok = load(haar.to_xml([(stage_thr, weaks)], chosen))
        self.assertTrue(ok)
        self.assertEqual(cc.getFeatureType(), 0)  # Haar
        found = cc.detectMultiScale(img, 1.1, 0, minSize=(lbp.WIN_W, lbp.WIN_H), maxSize=(lbp.WIN_W, lbp.WIN_H))
        got = {(int(x), int(y)) for x, y, _, _ in found} if len(found) else set()
        # OpenCV skips the next position after a window the first stage
        # rejects (not after a flat one)
        want = set()
        for y in range(0, 40 - lbp.WIN_H + 1, 2):
            x = 0
            while x <= 90 - lbp.WIN_W:
                if accepted[(x, y)]:
                    want.add((x, y))
                x += 4 if rejected_by_stage[(x, y)] else 2
        self.assertEqual(got, want)

    def test_windows_mined_at_every_scale_are_the_ones_opencv_accepted(self):
        # mining cuts each hit again from the image scaled as OpenCV scales
        # it; a window off by a pixel or a scale would teach the next stage
        # a background the cascade already rejects
        rng = np.random.default_rng(8)
        img = cv2.cvtColor(texture(rng, 150, 317), cv2.COLOR_BGR2GRAY)
        sample = np.stack(samples.random_windows(rng, [samples.NegativeImage(img)], 400))
        model, chosen = median_haar_stage(rng, sample)
        cc, ok = load(haar.to_xml(model.stages, chosen))
        self.assertTrue(ok)
        raw = cc.detectMultiScale(img, 1.1, 0)
        windows, rects, _ = samples.cut_accepted(img, raw)
        self.assertGreater(len(set(int(w) for w in np.asarray(rects)[:, 2])), 3, "hits at several scales")
        self.assertEqual(len(windows), len(raw))
        self.assertTrue(model.accept(haar.usable_values(np.stack(windows), chosen)).all())

    def test_a_seed_mines_the_same_windows_whatever_the_thread_count(self):
        # OpenCV's threads report hits in the order they finish; a run that
        # resumes or is rebuilt elsewhere must still draw the same negatives
        rng = np.random.default_rng(8)
        images = [samples.NegativeImage(cv2.cvtColor(texture(rng, 150, 317), cv2.COLOR_BGR2GRAY)) for _ in range(3)]
        sample = np.stack(samples.random_windows(rng, images, 400))
        model, chosen = median_haar_stage(rng, sample)
        threads = cv2.getNumThreads()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stage.xml")
            with open(path, "w") as f:
                f.write(haar.to_xml(model.stages, chosen))
            mined = []
            try:
                for n in (1, 4, 4):
                    cv2.setNumThreads(n)
                    windows, _, _ = samples.mine(np.random.default_rng(5), images, path, 100, per_scan=40,
                                                 min_scans=6, max_scans=6, log=lambda m: None)
                    mined.append(np.stack(windows))
            finally:
                cv2.setNumThreads(threads)
        self.assertEqual(len(mined[0]), 100)
        for other in mined[1:]:
            np.testing.assert_array_equal(other, mined[0])

    def test_mirrored_scans_avoid_the_plates_where_they_are(self):
        # a hit in a flipped picture is checked against the plates at its
        # place in the unflipped one, which must hold the same pixels mirrored
        rng = np.random.default_rng(9)
        img = cv2.cvtColor(texture(rng, 61, 157), cv2.COLOR_BGR2GRAY)
        flipped = cv2.flip(img, 1)
        rects = [(0, 0, 40, 9), (117, 52, 40, 9), (33, 20, 80, 18), (5, 7, 1, 1)]
        for (x, y, w, h), (ux, uy, uw, uh) in zip(rects, samples.mirrored_rects(rects, 157)):
            np.testing.assert_array_equal(cv2.flip(img[uy:uy + uh, ux:ux + uw], 1), flipped[y:y + h, x:x + w])
        np.testing.assert_array_equal(samples.mirrored_rects(samples.mirrored_rects(rects, 157), 157), rects)

    def test_flat_windows_cost_no_stump_in_the_work_per_window(self):
        # OpenCV turns flat windows away before any Haar stage, so a frame
        # of flat grey costs nothing and a textured one up to the stage's stumps
        feats = haar.all_features()[:3]
        weaks = [(j, np.float32(0.0), np.float32(-1.0), np.float32(1.0)) for j in range(3)]
        rng = np.random.default_rng(4)
        flat = np.full((200, 360, 3), 128, np.uint8)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "haar.xml")
            with open(path, "w") as f:
                f.write(haar.to_xml([(np.float32(10.0), weaks)], feats))
            self.assertEqual(eval_scenes.stumps_per_window(path, [flat]), 0.0)
            textured = eval_scenes.stumps_per_window(path, [texture(rng, 200, 360)])
            self.assertGreater(textured, 1.0)
            self.assertLessEqual(textured, 3.0)


class RejectionStage(unittest.TestCase):
    def test_loses_at_most_the_allowed_positives_and_reports_what_opencv_does(self):
        rng = np.random.default_rng(5)
        features = lbp.all_features()
        pos = np.stack([samples.cut_window(scene_with_plate(rng, 150, (400, 200))[0], 200.0, 100.0, 150, 0.0)
                        for _ in range(60)])
        images = [samples.NegativeImage(cv2.cvtColor(texture(rng, 200, 300), cv2.COLOR_BGR2GRAY))
                  for _ in range(4)]
        neg = np.stack(samples.random_windows(rng, images, 300))
        pos_codes, neg_codes = lbp.compute_codes(pos, features), lbp.compute_codes(neg, features)
        thr, weaks, hit, fa = boost.rejection_stage(pos_codes, neg_codes, max_loss=0.02)
        self.assertEqual(len(weaks), 1)
        self.assertGreaterEqual(hit, 0.98)
        self.assertLess(fa, 0.9)
        cascade = lbp.Cascade()
        cascade.stages.append((thr, weaks))
        self.assertAlmostEqual(cascade.accept(pos_codes).mean(), hit)
        self.assertAlmostEqual(cascade.accept(neg_codes).mean(), fa)
        cc, ok = load(lbp.to_xml(cascade, features))
        self.assertTrue(ok)
        for win, want in zip(neg[:40], cascade.accept(neg_codes[:40])):
            got = cc.detectMultiScale(win, 1.1, 0, cv2.CASCADE_SCALE_IMAGE, (lbp.WIN_W, lbp.WIN_H),
                                      (lbp.WIN_W, lbp.WIN_H))
            self.assertEqual(len(got) == 1, bool(want))


class HeldAsideThresholds(unittest.TestCase):
    """A stage's threshold is set on positives it never learnt from, so that
    the hit rate it reports is the one it has on new plates."""

    def test_stage_keeps_its_hit_rate_on_the_held_aside_plates(self):
        rng = np.random.default_rng(7)
        features = lbp.all_features()
        windows, groups = [], []
        for plate_id in range(40):
            pw = int(rng.uniform(120, 200))
            scene, _ = scene_with_plate(rng, pw, (400, 200))
            for _ in range(5):
                windows.append(samples.cut_window(scene, 200.0, 100.0, pw, 0.0,
                                                  tilt=float(rng.uniform(-6, 6)),
                                                  fill=float(rng.uniform(0.88, 1.0))))
                groups.append(plate_id)
        hold = train_cascade.held_aside(np.asarray(groups), 0.25, seed=3)
        # whole plates are held aside, never single windows of a plate
        for g in set(groups):
            self.assertEqual(len({bool(h) for h, gg in zip(hold, groups) if gg == g}), 1)
        self.assertEqual(hold.sum(), 10 * 5)
        codes = lbp.compute_codes(np.stack(windows), features)
        images = [samples.NegativeImage(cv2.cvtColor(texture(rng, 200, 300), cv2.COLOR_BGR2GRAY))
                  for _ in range(4)]
        neg_codes = lbp.compute_codes(np.stack(samples.random_windows(rng, images, 300)), features)
        for depth in (1, 2):
            thr, weaks, hit, fa = boost.train_stage(codes[~hold], neg_codes, 0.98, 0.3, max_weak=20,
                                                    hold_codes=codes[hold], depth=depth, log=lambda m: None)
            cascade = lbp.Cascade()
            cascade.stages.append((thr, weaks))
            self.assertGreaterEqual(cascade.accept(codes[hold]).mean(), 0.98)
            self.assertAlmostEqual(cascade.accept(codes[hold]).mean(), hit)
            self.assertAlmostEqual(cascade.accept(neg_codes).mean(), fa)
            self.assertEqual(cascade.evaluations(0), depth * len(weaks))
            # the state file round trip keeps every decision
            again, _ = lbp.Cascade.from_state(json.loads(json.dumps(cascade.to_state(features))))
            np.testing.assert_array_equal(again.accept(neg_codes), cascade.accept(neg_codes))


class TinyTraining(unittest.TestCase):
    """Boosting, mining with cv2 and the XML together: a three-stage cascade
    trained in seconds finds a rendered plate."""

    def test_tiny_cascade_finds_a_rendered_plate(self):
        rng = np.random.default_rng(11)
        features = lbp.all_features()
        pos = []
        for _ in range(50):
            plate = plates.render_plate(rng, "blue")["image"]
            canvas = texture(rng, 300, 600)
            pw = int(rng.uniform(150, 250))
            ph = int(round(pw * plate.shape[0] / plate.shape[1]))
            x0, y0 = (600 - pw) // 2, (300 - ph) // 2
            canvas[y0:y0 + ph, x0:x0 + pw] = cv2.resize(plate, (pw, ph), interpolation=cv2.INTER_AREA)
            for _ in range(4):
                pos.append(samples.cut_window(canvas, 300.0, 150.0, pw, 0.0, tilt=float(rng.uniform(-5, 5)),
                                              fill=float(rng.uniform(0.88, 1.0))))
        pos_codes = lbp.compute_codes(np.stack(pos), features)
        images = [samples.NegativeImage(cv2.cvtColor(texture(rng, 240, 320), cv2.COLOR_BGR2GRAY))
                  for _ in range(8)]
        neg = samples.random_windows(rng, images, 400)
        cascade = lbp.Cascade()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "partial.xml")
            for stage in range(3):
                if stage:
                    with open(path, "w") as f:
                        f.write(lbp.to_xml(cascade, features))
                    neg, _, _ = samples.mine(rng, images, path, 400, max_scans=400, mirror_share=0.5,
                                             even_scales=True, log=lambda m: None)
                    if len(neg) < 20:
                        break
                    # mined windows are exactly what OpenCV accepted, whole
                    # pictures (some mirrored, scales drawn evenly) or one
                    # scale per scan alike
                    one_scale, _, _ = samples.mine(np.random.default_rng(stage), images, path, 100,
                                                   max_scans=400, whole=False, log=lambda m: None)
                    self.assertTrue(cascade.accept(lbp.compute_codes(np.stack(neg + one_scale), features)).all())
                neg_codes = lbp.compute_codes(np.stack(neg), features)
                thr, weaks, hit, fa = boost.train_stage(pos_codes[cascade.accept(pos_codes)], neg_codes,
                                                        0.99, 0.3, max_weak=15, log=lambda m: None)
                self.assertGreaterEqual(hit, 0.99)
                cascade.stages.append((thr, weaks))
            path = os.path.join(tmp, "cascade.xml")
            with open(path, "w") as f:
                f.write(lbp.to_xml(cascade, features))
            cc = cv2.CascadeClassifier(path)
            self.assertFalse(cc.empty())
            scene, box = scene_with_plate(rng, 120)
            found = cc.detectMultiScale(cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY), 1.1, 3, cv2.CASCADE_SCALE_IMAGE,
                                        *DETECTION_SIZES)
            self.assertTrue(any(iou(tuple(r), box) >= 0.4 for r in found), f"{box} not in {found}")


class WorkFolderRecipe(unittest.TestCase):
    """A work folder goes on only with the options it was started with: a
    stage trained on another recipe's stages would mix the two."""

    def test_other_options_are_refused_and_more_stages_are_not(self):
        import argparse
        with tempfile.TemporaryDirectory() as work:
            def run(**options):
                settings = dict(work=work, out=os.path.join(work, "out.xml"), stages=20, near_share=0.4, seed=5)
                settings.update(options)
                train_cascade.keep_recipe(argparse.Namespace(**settings))

            run()
            run(stages=32, out=os.path.join(work, "elsewhere.xml"))
            with self.assertRaises(SystemExit) as refused:
                run(near_share=0.5)
            self.assertIn(work + " was made with --near-share 0.4 (this run: 0.5)", str(refused.exception))


class ShippedModel(unittest.TestCase):
    """model/cascade.xml as the detector loads and calls it."""

    PATH = library_facts.detector_file(library_facts.MODEL_DIR)

    def test_loads_with_the_base_window_and_features_inside_it(self):
        cc = cv2.CascadeClassifier()
        self.assertTrue(cc.load(self.PATH))
        self.assertIn(cc.getFeatureType(), (0, 1))  # Haar or LBP, the two kinds the trainer writes
        self.assertEqual(tuple(cc.getOriginalWindowSize()), (lbp.WIN_W, lbp.WIN_H))
        fs = cv2.FileStorage(self.PATH, cv2.FILE_STORAGE_READ)
        feats = fs.getNode("cascade").getNode("features")
        self.assertGreater(feats.size(), 0)
        for i in range(feats.size()):
            if cc.getFeatureType() == 1:
                # an LBP feature is a 3 x 3 grid of the rect
                rect = feats.at(i).getNode("rect")
                x, y, w, h = (int(rect.at(k).real()) for k in range(4))
                rects = [(x, y, 3 * w, 3 * h)]
            else:
                node = feats.at(i).getNode("rects")
                # a Haar feature: two or three weighted rects (x, y, w, h, weight)
                rects = [tuple(int(node.at(k).at(j).real()) for j in range(4)) for k in range(node.size())]
            for x, y, w, h in rects:
                self.assertTrue(w >= 1 and h >= 1 and x + w <= lbp.WIN_W and y + h <= lbp.WIN_H, (i, rects))

    def test_finds_the_character_band_of_rendered_plates_of_several_sizes(self):
        cc = cv2.CascadeClassifier(self.PATH)
        rng = np.random.default_rng(21)
        # from 80 pixels up; at 60 it finds about 7 plates in 12 of these
        for plate_w in (80, 120, 200):
            hits = 0
            for _ in range(3):
                scene, (x, y, w, h) = scene_with_plate(rng, plate_w, (max(360, plate_w * 2), max(200, plate_w)))
                band = geometry.character_band(x + w / 2.0, y + h / 2.0, w)
                found = cc.detectMultiScale(cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY), 1.1, 3,
                                            cv2.CASCADE_SCALE_IMAGE, *DETECTION_SIZES)
                hits += any(iou(tuple(r), band) >= 0.6 for r in found)
            self.assertGreaterEqual(hits, 2, f"plates {plate_w} px wide")


if __name__ == "__main__":
    unittest.main(verbosity=2)
