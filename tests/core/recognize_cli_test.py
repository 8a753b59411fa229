#!/usr/bin/python3
"""lpr_recognize's command-line contract, end to end with fixture models.

usage: recognize_cli_test.py LPR_RECOGNIZE FIXTURE_MODELS_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import struct
import zlib

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import model_folder  # noqa: E402

BINARY = None
FIXTURES = None

NAMES = model_folder.file_names()
# The tool's model file -> the fixture copied there.
MODEL_FILES = model_folder.fixture_files()
# Larger images are refused (the tool's guard against decoder bombs).
MAX_PIXELS = 25_000_000


def png_header_only(width, height):
    """A PNG of a few bytes whose header claims width x height pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 16)) + chunk(b"IEND", b""))


def jpeg_claiming(width, height):
    """A small JPEG whose frame header claims width x height pixels."""
    ok, encoded = cv2.imencode(".jpg", np.full((64, 64, 3), 90, np.uint8))
    data = bytearray(encoded.tobytes())
    frame = data.index(b"\xff\xc0")
    data[frame + 5:frame + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def with_output_layer(prototxt, layer):
    """The fixture description with one weightless layer after its last one."""
    with open(os.path.join(FIXTURES, prototxt)) as f:
        text = f.read()
    last_top = re.findall(r'top: "(\w+)"', text)[-1]
    return text + 'layer {\n  name: "extra"\n  bottom: "%s"\n  top: "extra"\n%s}\n' % (last_top, layer)


# (x - 2) ** 0.5 of inputs in [0, 1]: every score is NaN.
NAN_LAYER = '  type: "Power"\n  power_param {\n    power: 0.5\n    shift: -2\n  }\n'


class RecognizeCli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lpr_cli_")
        models = os.path.join(self.dir, "model")
        os.mkdir(models)
        for name, source in MODEL_FILES.items():
            shutil.copy(os.path.join(FIXTURES, source), os.path.join(models, name))
        # A plate crop the colour fixture reads as "京0": red left, blue right.
        crop = np.zeros((24, 94, 3), np.uint8)
        crop[:, :47] = (0, 0, 255)
        crop[:, 47:] = (255, 0, 0)
        self.crop = os.path.join(self.dir, 'plate "one".png')
        cv2.imwrite(self.crop, crop)
        self.scene = os.path.join(self.dir, "scene.png")
        cv2.imwrite(self.scene, np.full((480, 640, 3), 90, np.uint8))
        self.broken = os.path.join(self.dir, "broken.jpg")
        with open(self.broken, "wb") as f:
            f.write(b"not a picture")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_tool(self, *args, env=None):
        # The default model directory is "model" in the working directory.
        return subprocess.run([BINARY, *args], cwd=self.dir, capture_output=True, text=True, timeout=60, env=env)

    def lines(self, result):
        return [json.loads(line) for line in result.stdout.splitlines()]

    def model(self, name):
        return os.path.join(self.dir, "model", name)

    def test_one_object_per_image_in_order(self):
        result = self.run_tool(self.scene, "--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        scene, crop = self.lines(result)
        self.assertEqual(list(scene), ["image", "width", "height", "ms", "plates"])
        self.assertEqual((scene["image"], scene["width"], scene["height"]), (self.scene, 640, 480))
        self.assertEqual(crop["image"], self.crop)
        self.assertGreaterEqual(scene["ms"], 0)

    def test_plate_crops_are_read_whole(self):
        result = self.run_tool("--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        (line,) = self.lines(result)
        (plate,) = line["plates"]
        self.assertEqual(plate["text"], "京0")
        self.assertGreater(plate["confidence"], 0.85)
        self.assertEqual(plate["rect"], [0, 0, 94, 24])
        # Confident, but "京0" is no plate number: the monitor would ignore it.
        self.assertEqual(list(plate), ["text", "confidence", "rect", "accepted"])
        self.assertIs(plate["accepted"], False)

    def test_a_scene_without_plates(self):
        (line,) = self.lines(self.run_tool("--method", "free", self.scene))
        self.assertEqual(line["plates"], [])

    def test_unreadable_images_fail_alone(self):
        missing = os.path.join(self.dir, "missing.png")
        result = self.run_tool(self.broken, self.scene, missing)
        self.assertEqual(result.returncode, 1)
        broken, scene, gone = self.lines(result)
        self.assertEqual(set(broken), {"image", "error"})
        self.assertEqual(broken["image"], self.broken)
        self.assertEqual(gone["image"], missing)
        self.assertIn("plates", scene)

    def test_missing_model_stops_naming_the_file(self):
        os.remove(os.path.join(self.dir, "model", "SegmentationFree.caffemodel"))
        result = self.run_tool(self.scene)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn("SegmentationFree.caffemodel", result.stderr)

    def test_models_option_and_bad_usage(self):
        os.rename(os.path.join(self.dir, "model"), os.path.join(self.dir, "elsewhere"))
        result = self.run_tool("--models", os.path.join(self.dir, "elsewhere"), "--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        for args in ([], ["--method", "sideways", self.scene], ["--models"], ["--frobnicate", self.scene]):
            result = self.run_tool(*args)
            self.assertNotEqual(result.returncode, 0, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("lpr_recognize", result.stderr, args)

    def test_images_that_claim_too_many_pixels_fail_alone(self):
        # Headers that claim more pixels than the limit are refused before
        # decoding; the next image is read as usual.
        bomb = os.path.join(self.dir, "bomb.png")
        with open(bomb, "wb") as f:
            f.write(png_header_only(100000, 100000))
        claims = os.path.join(self.dir, "claims.jpg")
        with open(claims, "wb") as f:
            f.write(jpeg_claiming(30000, 30000))
        for mode in ([], ["--plate"]):
            result = self.run_tool(*mode, bomb, claims, self.scene)
            self.assertEqual(result.returncode, 1, (mode, result.stderr))
            first, second, scene = self.lines(result)
            self.assertEqual((first["image"], second["image"]), (bomb, claims), mode)
            for line in (first, second):
                self.assertIn("claims more than %d pixels" % MAX_PIXELS, line["error"], mode)
            self.assertIn("plates", scene, mode)
        # A lower limit set by the caller is the one named.
        result = self.run_tool(claims, env=dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="10000"))
        self.assertIn("claims more than 10000 pixels", self.lines(result)[0]["error"])

    def test_images_over_the_limit_fail_alone_when_the_decoder_allows_them(self):
        # A caller may raise the decoder's own limit; the tool still refuses.
        large = os.path.join(self.dir, "large.png")
        cv2.imwrite(large, np.full((5001, 5000, 3), 90, np.uint8), [cv2.IMWRITE_PNG_COMPRESSION, 1])
        result = self.run_tool(large, self.scene, env=dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS=str(2 ** 30)))
        self.assertEqual(result.returncode, 1, result.stderr)
        first, scene = self.lines(result)
        self.assertIn("5000 x 5001 pixels, more than the %d" % MAX_PIXELS, first["error"])
        self.assertIn("plates", scene)

    def test_non_finite_scores_give_valid_json(self):
        with open(self.model(NAMES["SEQUENCE_PROTOTXT"]), "w") as f:
            f.write(with_output_layer("sequence_colors.prototxt", NAN_LAYER))
        result = self.run_tool("--plate", self.crop)
        self.assertEqual(result.returncode, 0, result.stderr)
        (plate,) = json.loads(result.stdout, parse_constant=self.fail)["plates"]
        self.assertIsNone(plate["confidence"])
        self.assertIs(plate["accepted"], False)

    def test_file_names_that_are_not_utf8(self):
        names = [b"caf\xe9.png", b"\xff\xfe.png", b"\xe4\xb8.png", b"\xed\xa0\x80.png", "皖.png".encode()]
        paths = [os.path.join(os.fsencode(self.dir), name) for name in names]
        for path in paths:
            shutil.copy(self.crop, path)
        result = subprocess.run([BINARY, "--plate", *paths], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        images = [os.path.basename(json.loads(line)["image"]) for line in result.stdout.decode("utf-8").splitlines()]
        self.assertEqual(images, ["caf\ufffd.png", "\ufffd\ufffd.png", "\ufffd\ufffd.png", "\ufffd\ufffd\ufffd.png",
                                  "皖.png"])

    def test_unfit_models_stop_the_tool_naming_the_files(self):
        def empty(path):
            open(path, "w").close()

        def directory(path):
            os.remove(path)
            os.mkdir(path)

        def device(path):
            os.remove(path)
            os.symlink("/dev/zero", path)

        def fifo(path):
            # Its open would wait for a writer that never comes.
            os.remove(path)
            os.mkfifo(path)

        def swap(a, b):
            def do(_):
                os.rename(self.model(a), self.model("swap"))
                os.rename(self.model(b), self.model(a))
                os.rename(self.model("swap"), self.model(b))
            return do

        def text(content):
            def write(path):
                with open(path, "w") as f:
                    f.write(content)
            return write

        with open(os.path.join(FIXTURES, "cascade_never.xml")) as f:
            cascade = f.read()
        with open(os.path.join(FIXTURES, "characters.prototxt")) as f:
            characters = f.read()
        cases = [
            # (what, file changed, change, names the message must hold)
            ("empty weights", NAMES["SEQUENCE_CAFFEMODEL"], empty, [NAMES["SEQUENCE_CAFFEMODEL"]]),
            ("weights are a directory", NAMES["SEGMENTER_CAFFEMODEL"], directory, [NAMES["SEGMENTER_CAFFEMODEL"]]),
            ("trimmer and sequence swapped", NAMES["TRIMMER_PROTOTXT"],
             swap(NAMES["TRIMMER_PROTOTXT"], NAMES["SEQUENCE_PROTOTXT"]), [NAMES["TRIMMER_PROTOTXT"]]),
            ("weights of another network", NAMES["CHARACTER_CAFFEMODEL"],
             # The segmenter loads first, and fails first.
             swap(NAMES["CHARACTER_CAFFEMODEL"], NAMES["SEGMENTER_CAFFEMODEL"]),
             [NAMES["SEGMENTER_PROTOTXT"], NAMES["SEGMENTER_CAFFEMODEL"]]),
            ("ten character scores", NAMES["CHARACTER_PROTOTXT"],
             text(characters.replace("num_output: 65", "num_output: 10")), [NAMES["CHARACTER_PROTOTXT"]]),
            ("malformed cascade", NAMES["DETECTOR_FILE"], text("<opencv_storage><cascade>"), [NAMES["DETECTOR_FILE"]]),
            ("truncated cascade", NAMES["DETECTOR_FILE"], text(cascade[: len(cascade) // 2]), [NAMES["DETECTOR_FILE"]]),
            ("empty cascade", NAMES["DETECTOR_FILE"], empty, [NAMES["DETECTOR_FILE"]]),
            ("cascade is a directory", NAMES["DETECTOR_FILE"], directory, [NAMES["DETECTOR_FILE"]]),
            ("cascade is a FIFO", NAMES["DETECTOR_FILE"], fifo, [NAMES["DETECTOR_FILE"]]),
            ("weights are a FIFO", NAMES["SEQUENCE_CAFFEMODEL"], fifo, [NAMES["SEQUENCE_CAFFEMODEL"]]),
            ("description is a device that never ends", NAMES["SEQUENCE_PROTOTXT"], device,
             [NAMES["SEQUENCE_PROTOTXT"]]),
        ]
        for what, name, change, named in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                change(self.model(name))
                result = self.run_tool("--plate", self.crop)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                for expected in named:
                    self.assertIn(os.path.join("model", expected), result.stderr)

    def test_a_failed_write_is_an_error(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run([BINARY, "--plate", self.crop], cwd=self.dir, stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("standard output", result.stderr)


if __name__ == "__main__":
    BINARY, FIXTURES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
