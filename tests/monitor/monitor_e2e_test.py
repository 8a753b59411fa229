#!/usr/bin/python3
"""lpr_monitor end to end on short generated recordings.

Runs the real program in a temporary run directory holding fixture models
under the expected names and a free CJK font as ./simhei.ttf:
- on a recording made by demo/make_gate_video.py, where the fixture cascade
  finds nothing: headless, with its report and annotated video; its
  start-up errors; and once under Xvfb with a real window;
- on a synthetic recording that the monitor's own fixtures read (see
  make_monitor_fixtures.py): the standard-output lines, the confirmations
  by votes and at the end of the recording, and the report's lists.

Run: lpr_monitor_e2e_test.py --monitor PATH --source REPO [unittest args]
"""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import make_monitor_fixtures as fixtures  # noqa: E402
import model_folder  # noqa: E402
import monitor_cli  # noqa: E402

ARGS = None
FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
# The model folder's file names -> the fixtures copied there.
FIXTURE_MODELS = model_folder.fixture_files()
NAMES = model_folder.file_names()
CYAN = (255, 255, 0)


def make_recording(path, frames_per_car, gap, size=(640, 360)):
    subprocess.run([sys.executable, os.path.join(ARGS.source, "demo", "make_gate_video.py"), path,
                    "--frames-per-car", str(frames_per_car), "--gap", str(gap),
                    "--width", str(size[0]), "--height", str(size[1])], check=True, stdout=subprocess.DEVNULL)
    return 5 * frames_per_car + 6 * gap


def corrupt_frames(path, frames):
    """Zeroes the JPEG data of the given frames of an MJPG recording; the
    container still lists them."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    starts = [m.start() for m in re.finditer(b"\xff\xd8\xff", data)]
    for i in frames:
        end = starts[i + 1] - 8 if i + 1 < len(starts) else len(data) - 64
        data[starts[i]:end] = bytes(end - starts[i])
    with open(path, "wb") as f:
        f.write(data)


def xvfb_run(script, cwd, env, screen="1280x1024"):
    """Runs a bash script under its own Xvfb server; the completed process."""
    # A server number of our own: xvfb-run -a alone starts every caller at
    # :99, and tests running at the same time could meet on one server.
    # -noreset: by default the server resets whenever its last client
    # leaves (each xwininfo, the monitor's display probe), and a client
    # connecting during the reset is refused.
    server = str(random.randrange(200, 30000))
    return subprocess.run(["xvfb-run", "-a", "-n", server, "-s", "-screen 0 %sx24 -noreset" % screen,
                           "bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def window_environment(**extra):
    """For a script under xvfb_run that starts the monitor as "$MONITOR"."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "QT_QPA_PLATFORM"}
    env.update(MONITOR=ARGS.monitor, **extra)
    return env


# Shell: waits (bounded) for the window, started by "$MONITOR" & as $pid.
WAIT_FOR_WINDOW = ('"$MONITOR" 2>err.txt & pid=$!; seen=no; '
                   'for i in $(seq 1 600); do '
                   '  if xwininfo -name LPR_Result >/dev/null 2>&1; then seen=yes; break; fi; '
                   '  kill -0 $pid 2>/dev/null || break; sleep 0.05; '
                   'done; echo "window=$seen"; ')
# Shell: waits (bounded) until err.txt has $1 lines matching $2.
# Polls for up to a minute: a loaded (or sanitised) build may take seconds
# to finish the frame it is searching before it sees a key.
WAIT_FOR_LINES = ('wait_for() { for i in $(seq 1 1200); do '
                  '  [ "$(grep -c "$2" err.txt)" -ge "$1" ] && return 0; sleep 0.05; done; return 1; }; ')

# Python: asks the window whose id is the first argument to close, as a
# window manager's close button does (WM_DELETE_WINDOW), through libX11.
CLOSE_WINDOW = """
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):  # an XEvent: 24 longs
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("rest", ctypes.c_long * 12)]
display = x11.XOpenDisplay(None)
window = int(sys.argv[1])
event = ClientMessage(type=33, window=window, message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0), format=32)
event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XFlush(display)
x11.XCloseDisplay(display)
"""


def make_run_directory(root, name, reading=False):
    """A run directory with the fixture models; reading: the ones that read stripes."""
    run = os.path.join(root, name)
    os.makedirs(os.path.join(run, "model"))
    shared = os.path.join(ARGS.source, "tests", "fixtures", "models")
    for target, source in FIXTURE_MODELS.items():
        shutil.copy(os.path.join(shared, source), os.path.join(run, "model", target))
    if reading:
        for constant, fixture in (("DETECTOR_FILE", "cascade_flat.xml"),
                                  ("SEQUENCE_PROTOTXT", "sequence_chroma.prototxt"),
                                  ("SEQUENCE_CAFFEMODEL", "sequence_chroma.caffemodel")):
            shutil.copy(os.path.join(fixtures.OUT, fixture), os.path.join(run, "model", NAMES[constant]))
    os.symlink(FONT, os.path.join(run, "simhei.ttf"))
    return run


def make_striped_recording(path, scenes):
    """Lossless 320 x 240 recording; scenes: (plate text or None, left edge, frames)."""
    width, height, plate_w, plate_h = 320, 240, 90, 30
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"FFV1"), 25.0, (width, height))
    assert writer.isOpened()
    for text, x, count in scenes:
        for i in range(count):
            frame = fixtures.ramp_background(width, height)
            if text:
                y = (height - plate_h) // 2
                frame[y:y + plate_h, x + i:x + i + plate_w] = fixtures.plate_image(text, plate_w, plate_h)
            writer.write(frame)
    writer.release()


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


def needs_x_tools(*tools):
    """Skips a window test where one of the X tools it drives is missing."""
    missing = [tool for tool in tools if not shutil.which(tool)]
    return unittest.skipIf(missing, "needs " + ", ".join(missing))


class MonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_monitor_e2e_")
        cls.recording = os.path.join(cls.root, "gate.avi")
        cls.frames = make_recording(cls.recording, frames_per_car=2, gap=1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def large_recording(cls):
        """A 1280 x 720 recording of 560 frames, made once."""
        path = os.path.join(cls.root, "large.avi")
        if not os.path.exists(path):
            cls.large_frames = make_recording(path, frames_per_car=100, gap=10, size=(1280, 720))
        return path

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
        self.assertIn("annotated video: lpr_result.avi", result.stderr)

        # /dev/null: no annotated video at all (a service runs for months).
        os.remove(os.path.join(run, "lpr_result.avi"))
        result = self.run_monitor(run, headless_environment(LPR_OUTPUT="/dev/null"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(run, "lpr_result.avi")))
        self.assertNotIn("annotated video", result.stderr)

    def test_recording_path_from_environment(self):
        run = make_run_directory(self.root, "elsewhere")
        result = self.run_monitor(run, headless_environment(LPR_VIDEO=self.recording, LPR_REPORT="r.json"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["frames"], self.frames)

    def test_startup_errors_name_what_is_missing(self):
        cases = [
            ("no recording", None, "gate.avi"),
            ("no sequence weights", "model/" + NAMES["SEQUENCE_CAFFEMODEL"], NAMES["SEQUENCE_CAFFEMODEL"]),
            ("no trimmer description", "model/" + NAMES["TRIMMER_PROTOTXT"], NAMES["TRIMMER_PROTOTXT"]),
            ("no font", "simhei.ttf", "simhei.ttf"),
            ("no cascade", "model/" + NAMES["DETECTOR_FILE"], NAMES["DETECTOR_FILE"]),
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

    def test_unwritable_output_or_report_is_a_failure(self):
        run = make_run_directory(self.root, "unwritable")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        for variable, path in (("LPR_OUTPUT", "/nonexistent/annotated.avi"), ("LPR_REPORT", "/nonexistent/r.json")):
            with self.subTest(variable):
                result = self.run_monitor(run, headless_environment(**{variable: path}))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(path, result.stderr)

    def test_malformed_whitelist_line_is_reported_and_skipped(self):
        run = make_run_directory(self.root, "whitelist")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        with open(os.path.join(run, "whitelist.csv"), "w", encoding="utf-8") as f:
            f.write("皖A195K9,张伟 行政部 13800000001\nno comma here\n")
        result = self.run_monitor(run, headless_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("whitelist.csv line 2", result.stderr)

    @needs_x_tools("xvfb-run", "xwininfo")
    def test_window_under_xvfb_and_run_ends_by_itself(self):
        run = make_run_directory(self.root, "window")
        recording = os.path.join(run, "gate.avi")
        frames = make_recording(recording, frames_per_car=8, gap=2)
        # The monitor in the background; the window is looked for while it runs.
        result = xvfb_run(WAIT_FOR_WINDOW + 'wait $pid; echo "status=$?"', run, window_environment(LPR_REPORT="r.json"))
        self.assertIn("window=yes", result.stdout, result.stderr)
        self.assertIn("status=0", result.stdout, result.stderr)
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["frames"], frames)
        # With a window and no LPR_OUTPUT, no video is written.
        self.assertFalse(os.path.exists(os.path.join(run, "lpr_result.avi")))

    @needs_x_tools("xvfb-run", "xwininfo", "xdotool")
    def run_in_window(self, name, script):
        """(run directory, completed xvfb-run, the monitor's standard error)
        of a bash script that starts the monitor on the large recording with
        a window and acts on it."""
        run = make_run_directory(self.root, name)
        # 1280 x 720 frames take a while to search: keys mostly arrive while
        # a frame is being recognised, and must still be seen.
        os.symlink(self.large_recording(), os.path.join(run, "gate.avi"))
        result = xvfb_run(WAIT_FOR_WINDOW + WAIT_FOR_LINES + script, run,
                          window_environment(LPR_REPORT="r.json", CLOSE_WINDOW=CLOSE_WINDOW))
        with open(os.path.join(run, "err.txt"), encoding="utf-8") as f:
            return run, result, f.read()

    @needs_x_tools("xvfb-run", "xwininfo", "xdotool")
    def test_pause_keys_under_xvfb(self):
        # Keys go through the XTEST extension, as from a keyboard: p pauses,
        # any key resumes, Shift+P (which Qt delivers as p) pauses too, Home
        # does nothing, q quits.
        run, result, errors = self.run_in_window("keys", (
            'xdotool search --name LPR_Result windowfocus; '
            'xdotool key p; wait_for 1 paused && echo paused1; xdotool key x; wait_for 1 resumed && echo resumed1; '
            'xdotool key shift+p; wait_for 2 paused && echo paused2; xdotool key space; '
            'wait_for 2 resumed && echo resumed2; xdotool key Home; xdotool key q; wait $pid; echo "status=$?"'))
        for step in ("window=yes", "paused1", "resumed1", "paused2", "resumed2", "status=0"):
            self.assertIn(step, result.stdout, result.stderr + errors)
        # Home (key symbol 0xFF50, whose low byte is "P") does nothing.
        self.assertEqual(errors.count("lpr_monitor: paused"), 2, errors)
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            self.assertLess(json.load(f)["frames"], self.large_frames)  # q ended the run early

    @needs_x_tools("xvfb-run", "xwininfo", "xdotool")
    def test_window_closed_while_paused_resumes_the_run(self):
        # Closed while paused, the window leaves no key to resume with.
        _, result, errors = self.run_in_window("closed_while_paused", (
            'xdotool search --name LPR_Result windowfocus; '
            'xdotool key p; wait_for 1 paused && echo paused; '
            'for w in $(xdotool search --name LPR_Result); do /usr/bin/python3 -c "$CLOSE_WINDOW" $w; done; '
            'wait_for 1 resumed && echo resumed; kill -TERM $pid; wait $pid; echo "status=$?"'))
        for step in ("window=yes", "paused", "resumed", "status=0"):
            self.assertIn(step, result.stdout, result.stderr + errors)

    @needs_x_tools("xvfb-run", "xwininfo")
    def test_window_takes_the_frame_size_within_the_screen(self):
        cases = [
            ("fits", "1280x1024", (1280, 720)),
            ("larger than the screen", "800x600", (800, 450)),
        ]
        for name, screen, expected in cases:
            with self.subTest(name):
                run = make_run_directory(self.root, "window_size_" + name.replace(" ", "_"))
                os.symlink(self.large_recording(), os.path.join(run, "gate.avi"))
                script = (WAIT_FOR_WINDOW + 'sleep 0.5; xwininfo -name LPR_Result; kill -TERM $pid; wait $pid; '
                          'echo "status=$?"')
                result = xvfb_run(script, run, window_environment(), screen=screen)
                self.assertIn("status=0", result.stdout, result.stderr)
                width = re.search(r"Width: (\d+)", result.stdout)
                height = re.search(r"Height: (\d+)", result.stdout)
                self.assertIsNotNone(width, result.stdout)
                self.assertEqual((int(width.group(1)), int(height.group(1))), expected)

    def test_whitelist_file_messages(self):
        elsewhere = os.path.join(self.root, "site_whitelist.csv")
        with open(elsewhere, "w", encoding="utf-8") as f:
            f.write("皖A195K9,张伟 行政部 13800000001\n")
        cases = [
            # name, whitelist.csv content (None: none), LPR_WHITELIST, expected message, unexpected
            ("missing", None, None, "no whitelist file whitelist.csv; using the built-in demo list", None),
            ("empty", "", None, "the whitelist whitelist.csv is empty; no vehicle counts as a site vehicle", None),
            ("only comments", "# plates\n\n", None, "whitelist.csv is empty", None),
            ("every line invalid", "nonsense\nXX123,someone\n", None,
             "the whitelist whitelist.csv has no valid entry", None),
            ("named by LPR_WHITELIST", None, elsewhere, None, "whitelist"),
            ("LPR_WHITELIST missing", None, elsewhere + ".missing",
             "no whitelist file %s.missing; using the built-in demo list" % elsewhere, None),
        ]
        for name, content, variable, expected, unexpected in cases:
            with self.subTest(name):
                run = make_run_directory(self.root, "whitelist_" + name.replace(" ", "_"))
                os.symlink(self.recording, os.path.join(run, "gate.avi"))
                if content is not None:
                    with open(os.path.join(run, "whitelist.csv"), "w", encoding="utf-8") as f:
                        f.write(content)
                env = headless_environment(**({"LPR_WHITELIST": variable} if variable else {}))
                result = self.run_monitor(run, env)
                self.assertEqual(result.returncode, 0, result.stderr)
                if expected:
                    self.assertIn(expected, result.stderr)
                if unexpected:
                    self.assertNotIn(unexpected, result.stderr)
                if content is not None:  # the user's file is left as it was
                    with open(os.path.join(run, "whitelist.csv"), encoding="utf-8") as f:
                        self.assertEqual(f.read(), content)

    def test_font_without_chinese_glyphs_warns_once(self):
        run = make_run_directory(self.root, "latin_font")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        os.remove(os.path.join(run, "simhei.ttf"))
        os.symlink("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", os.path.join(run, "simhei.ttf"))
        result = self.run_monitor(run, headless_environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count("lacks characters"), 1, result.stderr)
        self.assertIn("simhei.ttf lacks characters of \"实时检测结果\"", result.stderr)

        run = make_run_directory(self.root, "cjk_font")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        result = self.run_monitor(run, headless_environment())
        self.assertNotIn("lacks characters", result.stderr)

    def test_undecodable_frames_are_skipped_and_counted(self):
        run = make_run_directory(self.root, "corrupt")
        recording = os.path.join(run, "gate.avi")
        shutil.copy(self.recording, recording)
        corrupt_frames(recording, [5, 6, 7, self.frames - 1])
        result = self.run_monitor(run, headless_environment(LPR_REPORT="r.json", LPR_OUTPUT="out.avi"))
        self.assertEqual(result.returncode, 2, result.stderr)  # frames were lost
        with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["frames"], self.frames - 4)
        self.assertEqual(report["frames_undecodable"], 4)
        self.assertEqual(report["frames_decoded"], self.frames - 4)
        self.assertIn("undecodable 4", result.stderr)
        self.assertEqual(len(read_video(os.path.join(run, "out.avi"))), self.frames - 4)

    def test_recording_without_frames_claims_no_video(self):
        run = make_run_directory(self.root, "no_frames")
        # A stale annotated video of an earlier run must not be announced.
        with open(os.path.join(run, "lpr_result.avi"), "wb") as f:
            f.write(b"stale")
        writer = cv2.VideoWriter(os.path.join(run, "gate.avi"), cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (64, 48))
        writer.release()
        result = self.run_monitor(run, headless_environment(LPR_REPORT="r.json"))
        self.assertNotIn("annotated video:", result.stderr)
        if result.returncode == 0:
            self.assertIn("no frame was recognised, so no annotated video was written", result.stderr)
            with open(os.path.join(run, "r.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["frames"], 0)
        else:
            self.assertIn("gate.avi", result.stderr)


class ReadingTest(unittest.TestCase):
    """Plates that the fixture models read: lines, votes and lists."""

    def test_lines_confirmations_and_report(self):
        root = tempfile.mkdtemp(prefix="lpr_monitor_reading_")
        try:
            run = make_run_directory(root, "run", reading=True)
            # A site vehicle for 32 frames (confirmed by its 30th reading), a
            # gap, then another vehicle for 6 frames (confirmed at the end).
            make_striped_recording(os.path.join(run, "gate.avi"),
                                   [(None, 0, 3), ("京AAAAAA", 100, 32), (None, 0, 3), ("京B00000", 40, 6)])
            with open(os.path.join(run, "whitelist.csv"), "w", encoding="utf-8") as f:
                f.write("京AAAAAA,测试 保卫部 13900000000\n")
            env = headless_environment(LPR_REPORT="report.json", LPR_EVENTS="events.jsonl")
            result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stderr)

            # One event per vehicle: the site vehicle at its 30th reading
            # (frame 3 + 30), the other when the recording ends (frame 44).
            with open(os.path.join(run, "events.jsonl"), encoding="utf-8") as f:
                events = [json.loads(line) for line in f]
            for event in events:
                self.assertEqual(list(event), ["time", "plate", "site", "description", "frame"])
                self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
            self.assertEqual([{k: e[k] for k in ("plate", "site", "description", "frame")} for e in events], [
                {"plate": "京AAAAAA", "site": True, "description": "测试 保卫部 13900000000", "frame": 33},
                {"plate": "京B00000", "site": False, "description": "", "frame": 44},
            ])

            lines = result.stdout.splitlines()
            reading = re.compile(r"^(京AAAAAA|京B00000) (0\.9\d*)$")
            comparison = re.compile(r"^(\d+)  (\d+) (京\w+) (京\w+)$")
            readings = [m for m in map(reading.match, lines) if m]
            comparisons = [m for m in map(comparison.match, lines) if m]
            self.assertEqual(len(readings) + len(comparisons), len(lines), result.stdout)
            self.assertEqual([m.group(1) for m in readings], ["京AAAAAA"] * 32 + ["京B00000"] * 6)
            for m in readings:
                self.assertGreater(float(m.group(2)), 0.85)
            # The first reading has nothing to compare with; each later one
            # is compared with the reading before it, printed before its own line.
            self.assertTrue(reading.match(lines[0]))
            self.assertEqual(len(comparisons), 37)
            same = [m for m in comparisons if m.group(3) == m.group(4)]
            self.assertTrue(all(m.group(1) == "0" and int(m.group(2)) <= 5 for m in same), result.stdout)
            switch = [i for i, line in enumerate(lines) if comparison.match(line)
                      and comparison.match(line).group(3) != comparison.match(line).group(4)]
            self.assertEqual(len(switch), 1, result.stdout)
            m = comparison.match(lines[switch[0]])
            self.assertEqual((m.group(1), m.group(3), m.group(4)), ("6", "京B00000", "京AAAAAA"))
            self.assertGreater(int(m.group(2)), 40)
            self.assertTrue(lines[switch[0] + 1].startswith("京B00000 "))

            with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
                report = json.load(f)
            self.assertEqual(report["frames"], 44)
            self.assertEqual(report["site_vehicles"], [{"plate": "京AAAAAA", "description": "测试 保卫部 13900000000"}])
            self.assertEqual(report["other_vehicles"], ["京B00000"])
        finally:
            shutil.rmtree(root, ignore_errors=True)


class StopSignalTest(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP end a run as the end of the recording
    would; under nohup SIGHUP stays ignored."""

    FRAMES = 3 + 20 + 3000

    def test_signal_finishes_the_frame_and_writes_everything(self):
        root = tempfile.mkdtemp(prefix="lpr_monitor_signal_")
        try:
            # A vehicle for 20 frames (too few to be confirmed by votes), then
            # a long empty gate: the vehicle is still tracked when the signal comes.
            recording = os.path.join(root, "gate.avi")
            make_striped_recording(recording, [(None, 0, 3), ("京B00000", 40, 20), (None, 0, 3000)])
            cases = [([signal.SIGTERM], False), ([signal.SIGINT], False), ([signal.SIGHUP], False),
                     ([signal.SIGHUP, signal.SIGTERM], True)]  # nohup: the hang-up is ignored
            for signals, ignore_hang_up in cases:
                name = "_".join(signal.Signals(s).name for s in signals)
                with self.subTest(name):
                    run = make_run_directory(root, name, reading=True)
                    os.symlink(recording, os.path.join(run, "gate.avi"))
                    self.run_and_stop(run, signals, ignore_hang_up)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def run_and_stop(self, run, signals, ignore_hang_up):
        """Sends the signals one by one, at the progress lines from frame 50 on."""
        frames = self.FRAMES
        env = headless_environment(LPR_REPORT="report.json", LPR_EVENTS="events.jsonl", LPR_OUTPUT="out.avi")
        monitor = subprocess.Popen([ARGS.monitor], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=(lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
                                   if ignore_hang_up else None)
        try:
            errors = []
            waiting = list(signals)
            for line in monitor.stderr:  # progress every 25 frames
                errors.append(line)
                if re.search(r"frame (50|75|100|125|150),", line):
                    monitor.send_signal(waiting.pop(0))
                    if not waiting:
                        break
            errors.extend(monitor.stderr)
            status = monitor.wait(timeout=120)
        finally:
            if monitor.poll() is None:
                monitor.kill()
            monitor.stderr.close()
        errors = "".join(errors)
        self.assertEqual(status, 0, errors)
        self.assertIn("stopped by " + signal.Signals(signals[-1]).name, errors)
        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertLess(report["frames"], frames)
        # The frame read ahead is decoded but neither recognised nor dropped.
        self.assertEqual(report["frames_dropped"], 0)
        self.assertIn(report["frames_decoded"] - report["frames_recognised"], (0, 1))
        self.assertEqual(report["other_vehicles"], ["京B00000"])
        with open(os.path.join(run, "events.jsonl"), encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
        self.assertEqual([e["plate"] for e in events], ["京B00000"])
        # The video was closed: readable to its last frame, the one finished.
        self.assertEqual(len(read_video(os.path.join(run, "out.avi"))), report["frames"])


if __name__ == "__main__":
    monitor_cli.run_tests()
