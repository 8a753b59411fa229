#!/usr/bin/python3
"""lpr_monitor end to end on a short generated gate recording.

Runs the real program in a temporary run directory holding the fixture
models under the expected names, a free CJK font as ./simhei.ttf and a
recording made by demo/make_gate_video.py: headless, with its report and
annotated video; its start-up errors; and once under Xvfb with a real
window.

Run: lpr_monitor_e2e_test.py --monitor PATH --source REPO [unittest args]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

ARGS = None
FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
FIXTURE_MODELS = {
    "cascade.xml": "cascade_never.xml",
    "HorizonalFinemapping.prototxt": "trimmer_fixed.prototxt",
    "HorizonalFinemapping.caffemodel": "trimmer_fixed.caffemodel",
    "Segmentation.prototxt": "segmentation.prototxt",
    "Segmentation.caffemodel": "segmentation.caffemodel",
    "CharacterRecognization.prototxt": "characters.prototxt",
    "CharacterRecognization.caffemodel": "characters.caffemodel",
    "SegmentationFree.prototxt": "sequence_colors.prototxt",
    "SegmentationFree.caffemodel": "sequence_colors.caffemodel",
}
CYAN = (255, 255, 0)


def make_recording(path, frames_per_car, gap):
    subprocess.run([sys.executable, os.path.join(ARGS.source, "demo", "make_gate_video.py"), path,
                    "--frames-per-car", str(frames_per_car), "--gap", str(gap),
                    "--width", "640", "--height", "360"], check=True, stdout=subprocess.DEVNULL)
    return 5 * frames_per_car + 6 * gap


def make_run_directory(root, name):
    run = os.path.join(root, name)
    os.makedirs(os.path.join(run, "model"))
    fixtures = os.path.join(ARGS.source, "tests", "fixtures", "models")
    for target, source in FIXTURE_MODELS.items():
        shutil.copy(os.path.join(fixtures, source), os.path.join(run, "model", target))
    os.symlink(FONT, os.path.join(run, "simhei.ttf"))
    return run


def read_video(path):
    capture = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            return frames
        frames.append(frame)


def headless_environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "DISPLAY"}
    env.pop("QT_QPA_PLATFORM", None)
    env.update(extra)
    return env


class MonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_monitor_e2e_")
        cls.recording = os.path.join(cls.root, "gate.avi")
        cls.frames = make_recording(cls.recording, frames_per_car=2, gap=1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_monitor(self, run, env, timeout=120):
        return subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=timeout)

    def test_headless_run_writes_report_and_annotated_video(self):
        run = make_run_directory(self.root, "headless")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        result = self.run_monitor(run, headless_environment(LPR_HEADLESS="1", LPR_REPORT="report.json",
                                                            LPR_OUTPUT="annotated.avi"))
        self.assertEqual(result.returncode, 0, result.stderr)
        # The fixture cascade finds no plate: no reading, so no line at all.
        self.assertEqual(result.stdout, "")

        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["frames"], self.frames)
        self.assertGreater(report["seconds"], 0)
        self.assertAlmostEqual(report["fps"], report["frames"] / report["seconds"], delta=0.01 * report["fps"] + 0.01)
        self.assertEqual(report["site_vehicles"], [])
        self.assertEqual(report["other_vehicles"], [])

        # Every frame of the recording comes out, in order, with the captions.
        source = read_video(self.recording)
        annotated = read_video(os.path.join(run, "annotated.avi"))
        self.assertEqual(len(annotated), self.frames)
        self.assertEqual(annotated[0].shape, (360, 640, 3))
        for original, drawn in zip(source, annotated):
            caption = drawn[30:52, 20:130].astype(int)
            cyan = np.abs(caption - np.array(CYAN)).sum(axis=2) < 90
            self.assertGreater(cyan.sum(), 40)
            outside = np.abs(drawn[200:, :300].astype(int) - original[200:, :300].astype(int)).mean()
            self.assertLess(outside, 8)
        self.assertIn("frames", result.stderr)

    def test_no_display_means_headless_with_default_output(self):
        run = make_run_directory(self.root, "nodisplay")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        result = self.run_monitor(run, headless_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(read_video(os.path.join(run, "lpr_result.avi"))), self.frames)

    def test_recording_path_from_environment(self):
        run = make_run_directory(self.root, "elsewhere")
        result = self.run_monitor(run, headless_environment(LPR_VIDEO=self.recording, LPR_REPORT="r.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["frames"], self.frames)

    def test_startup_errors_name_what_is_missing(self):
        cases = [
            ("no recording", None, "gate.avi"),
            ("no sequence weights", "model/SegmentationFree.caffemodel", "SegmentationFree.caffemodel"),
            ("no trimmer description", "model/HorizonalFinemapping.prototxt", "HorizonalFinemapping.prototxt"),
            ("no font", "simhei.ttf", "simhei.ttf"),
            ("no cascade", "model/cascade.xml", "cascade.xml"),
        ]
        for name, remove, named in cases:
            with self.subTest(name):
                run = make_run_directory(self.root, "error_" + name.replace(" ", "_"))
                if remove is not None:
                    os.symlink(self.recording, os.path.join(run, "gate.avi"))
                    os.remove(os.path.join(run, remove))
                result = self.run_monitor(run, headless_environment(LPR_REPORT="r.json"), timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(named, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(run, "r.json")))

        run = make_run_directory(self.root, "error_unreadable_recording")
        with open(os.path.join(run, "gate.avi"), "w") as f:
            f.write("not a video")
        result = self.run_monitor(run, headless_environment(), timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("gate.avi", result.stderr)

    def test_malformed_whitelist_line_is_reported_and_skipped(self):
        run = make_run_directory(self.root, "whitelist")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        with open(os.path.join(run, "whitelist.csv"), "w", encoding="utf-8") as f:
            f.write("皖A195K9,张伟 行政部 13800000001\nno comma here\n")
        result = self.run_monitor(run, headless_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("whitelist.csv line 2", result.stderr)

    @unittest.skipUnless(shutil.which("xvfb-run") and shutil.which("xwininfo"), "needs xvfb-run and xwininfo")
    def test_window_under_xvfb_and_run_ends_by_itself(self):
        run = make_run_directory(self.root, "window")
        recording = os.path.join(run, "gate.avi")
        frames = make_recording(recording, frames_per_car=8, gap=2)
        # The monitor in the background; the window is looked for while it runs.
        script = ('"$MONITOR" & pid=$!; seen=no; '
                  'for i in $(seq 1 600); do '
                  '  if xwininfo -name LPR_Result >/dev/null 2>&1; then seen=yes; break; fi; '
                  '  kill -0 $pid 2>/dev/null || break; sleep 0.05; '
                  'done; wait $pid; status=$?; echo "window=$seen status=$status"')
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "QT_QPA_PLATFORM"}
        env.update(MONITOR=ARGS.monitor, LPR_REPORT="r.json")
        result = subprocess.run(["xvfb-run", "-a", "bash", "-c", script], cwd=run, env=env,
                                capture_output=True, text=True, timeout=300)
        self.assertIn("window=yes status=0", result.stdout, result.stderr)
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["frames"], frames)
        # With a window and no LPR_OUTPUT, no video is written.
        self.assertFalse(os.path.exists(os.path.join(run, "lpr_result.avi")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.monitor = os.path.abspath(ARGS.monitor)
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
