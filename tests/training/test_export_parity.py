"""The Caffe files written for the plate reader and the trimmer give the
PyTorch outputs when OpenCV's dnn runs them, on rendered plates fed exactly
as the library feeds them. Models are randomly initialised with non-trivial
BatchNorm statistics, so folding, layer order, pooling shapes and channel
order all show up in the comparison."""

import os
import sys
import tempfile
import unittest

import cv2
import numpy as np
import torch
import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("LPR_PLATES_NO_PHOTOS", "1")   # decoding the wallpapers takes longer than the test
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import caffe_export  # noqa: E402
import library_inputs  # noqa: E402
import plates  # noqa: E402
import synthetic  # noqa: E402
import train_sequence  # noqa: E402
import train_trimmer  # noqa: E402

TOLERANCE = 1e-4


def randomise_batchnorm(model, rng):
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            n = m.num_features
            m.running_mean.copy_(torch.from_numpy(rng.uniform(-0.3, 0.3, n)))
            m.running_var.copy_(torch.from_numpy(rng.uniform(0.5, 2.0, n)))
            m.weight.data.copy_(torch.from_numpy(rng.uniform(0.5, 1.5, n)))
            m.bias.data.copy_(torch.from_numpy(rng.uniform(-0.2, 0.2, n)))
    return model.eval()


class ExportParity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(0)
        cls.rng = np.random.default_rng(0)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_sequence_network(self):
        model = randomise_batchnorm(train_sequence.build_model(), self.rng)
        stem = os.path.join(self.tmp.name, "SegmentationFree")
        train_sequence.export(model, stem)
        net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
        for kind in ("blue", "green", "white_police"):
            crop, _ = synthetic.plate_crop(self.rng, plates.render_plate(self.rng, kind))
            # the library's path: 140 x 36 plate, transposed, blob with R/B swap
            plate = cv2.resize(crop, (140, 36))
            blob = cv2.dnn.blobFromImage(cv2.transpose(plate), 1 / 255.0, (40, 160), 0, True, True)
            np.testing.assert_array_equal(blob[0], library_inputs.sequence_blob(crop))
            net.setInput(blob)
            got = net.forward()
            with torch.no_grad():
                want = torch.softmax(model(torch.from_numpy(blob)), 1).numpy()
            self.assertEqual(got.shape, (1, library_inputs.BLANK + 1, 40, 1))
            self.assertLess(np.abs(got - want).max(), TOLERANCE, kind)
            # scores of every step are a distribution over the 84 classes
            np.testing.assert_allclose(got.sum(axis=1), 1.0, atol=1e-5)

    def test_sequence_scores_raised_to_a_power(self):
        model = randomise_batchnorm(train_sequence.build_model(), self.rng)
        stem = os.path.join(self.tmp.name, "SegmentationFreePower")
        train_sequence.export(model, stem, logit_scale=0.7, score_power=3.0)
        crop, _ = synthetic.plate_crop(self.rng, plates.render_plate(self.rng, "yellow"))
        blob = library_inputs.sequence_blob(crop)[None]
        got = caffe_export.opencv_forward(stem, blob)
        with torch.no_grad():
            want = (torch.softmax(0.7 * model(torch.from_numpy(blob)), 1) ** 3).numpy()
        self.assertLess(np.abs(got - want).max(), TOLERANCE)
        # the exported model itself is unchanged
        with torch.no_grad():
            np.testing.assert_allclose(torch.softmax(model(torch.from_numpy(blob)), 1).sum(1).numpy(), 1.0, atol=1e-5)

    def test_trimmer_network(self):
        model = randomise_batchnorm(train_trimmer.build_model(), self.rng)
        stem = os.path.join(self.tmp.name, "HorizonalFinemapping")
        train_trimmer.export(model, stem)
        net = cv2.dnn.readNetFromCaffe(stem + ".prototxt", stem + ".caffemodel")
        for kind in ("blue", "yellow", "green"):
            crop, _, _ = synthetic.detection_crop(self.rng, plates.render_plate(self.rng, kind))
            blob = cv2.dnn.blobFromImage(crop, 1 / 255.0, (66, 16), 0, False, True)
            np.testing.assert_array_equal(blob[0], library_inputs.trimmer_blob(crop))
            net.setInput(blob)
            got = net.forward()
            with torch.no_grad():
                want = model(torch.from_numpy(blob)).numpy()
            self.assertEqual(got.shape, (1, 2))
            self.assertLess(np.abs(got - want).max(), TOLERANCE, kind)

    def test_fine_tuning_starts_from_exactly_the_exported_network(self):
        exported = randomise_batchnorm(train_trimmer.build_model(), self.rng)
        stem = os.path.join(self.tmp.name, "Exported")
        train_trimmer.export(exported, stem)
        model = train_trimmer.build_model()
        caffe_export.init_from_exported(model, stem)
        caffe_export.train_mode(model)   # fine-tuning mode: the folded BatchNorms must stay identities
        blobs = np.stack([library_inputs.trimmer_blob(synthetic.detection_crop(self.rng)[0]) for _ in range(4)])
        with torch.no_grad():
            got = model(torch.from_numpy(blobs)).numpy()
        want = np.concatenate([caffe_export.opencv_forward(stem, b[None]) for b in blobs])
        self.assertLess(np.abs(got - want).max(), TOLERANCE)
        with self.assertRaisesRegex(ValueError, "weight layers"):
            caffe_export.init_from_exported(nn.Sequential(nn.Conv2d(3, 4, 3)), stem)

    def test_odd_pooling_shapes_match(self):
        # Caffe pools with ceil rounding; a floor-rounding torch pool would
        # disagree on the 33-wide map of the trimmer. Guard the assumption.
        model = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.MaxPool2d(2, 2, ceil_mode=True),
                              nn.Flatten(), nn.Linear(4 * 8 * 33, 3)).eval()
        stem = os.path.join(self.tmp.name, "odd")
        caffe_export.export_sequential(model, "odd", (1, 3, 16, 66), stem)
        blob = self.rng.uniform(0, 1, (1, 3, 16, 66)).astype(np.float32)
        got = caffe_export.opencv_forward(stem, blob)
        with torch.no_grad():
            want = model(torch.from_numpy(blob)).numpy()
        self.assertLess(np.abs(got - want).max(), TOLERANCE)

    def test_unsupported_layer_is_refused(self):
        model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Sigmoid())
        with self.assertRaisesRegex(ValueError, "Sigmoid"):
            caffe_export.export_sequential(model, "bad", (1, 3, 8, 8), os.path.join(self.tmp.name, "bad"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
