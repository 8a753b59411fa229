#!/usr/bin/python3
"""lpr_monitor against faults an operator or a hostile network can cause.

Each case runs the real program, as monitor_e2e_test.py does, in a run
directory with fixture models, and checks that it neither hangs nor loses
its results:
- an events FIFO whose reader stops reading, a FIFO or device named where a
  regular file is meant, a report that cannot be written at the end;
- damaged and truncated recordings;
- stop signals at once after the start.

Waits are bounded and poll for what the monitor says; nothing asserts a
duration.

Run: monitor_faults_test.py --monitor PATH --source REPO [unittest args]
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_cli  # noqa: E402
import monitor_e2e_test as e2e  # noqa: E402

ARGS = None
# Generous: the sanitizer builds are many times slower.
DEADLINE = 180


class Monitor:
    """The monitor running in the background, its standard error read as it comes."""

    def __init__(self, run, env, preexec_fn=None):
        self.process = subprocess.Popen([ARGS.monitor], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            with self.lock:
                self.lines.append(line)

    def errors(self):
        with self.lock:
            return "".join(self.lines)

    def wait_for(self, pattern, timeout=DEADLINE):
        """True once standard error has a line matching pattern."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.errors()):
                return True
            if self.process.poll() is not None:
                self.reader.join(timeout=10)
                return re.search(pattern, self.errors()) is not None
            time.sleep(0.05)
        return False

    def finish(self, timeout=DEADLINE):
        """The exit status (None when it had to be killed) and standard error."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.reader.join(timeout=10)
        self.process.stderr.close()
        return status, self.errors()


def e2e_free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DroppingServer:
    """Serves data to every client that connects, then closes the connection
    at once: a stream that connects and drops."""

    def __init__(self, data):
        self.data = data
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            try:
                client.sendall(self.data)
            except OSError:
                pass
            client.close()

    def close(self):
        self.listener.close()


def read_report(run, name="report.json"):
    with open(os.path.join(run, name), encoding="utf-8") as f:
        return json.load(f)


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_monitor_faults_")
        cls.recording = os.path.join(cls.root, "gate.avi")
        cls.frames = e2e.make_recording(cls.recording, frames_per_car=2, gap=1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_directory(self, name, reading=False):
        return e2e.make_run_directory(self.root, name, reading=reading)

    def run_monitor(self, run, timeout=DEADLINE, **variables):
        """Runs to the end; the completed process (the test fails on a hang)."""
        try:
            return subprocess.run([ARGS.monitor], cwd=run, env=e2e.headless_environment(**variables),
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            self.fail("the monitor hung: %s" % (e.stderr or b"").decode(errors="replace"))

    def test_events_reader_that_stops_reading_holds_up_nothing(self):
        run = self.run_directory("stalled_events", reading=True)
        e2e.make_striped_recording(os.path.join(run, "gate.avi"),
                                   [(None, 0, 3), ("京AAAAAA", 100, 32), (None, 0, 400)])
        fifo = os.path.join(run, "events.fifo")
        os.mkfifo(fifo)
        # A reader that keeps the FIFO open and never reads, behind a full pipe.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b"x" * 4096)
        except BlockingIOError:
            pass
        os.close(filler)
        try:
            monitor = Monitor(run, e2e.headless_environment(LPR_EVENTS="events.fifo", LPR_REPORT="report.json",
                                                            LPR_OUTPUT="/dev/null"))
            # Recognition goes on past the confirmation at frame 33.
            going_on = monitor.wait_for(r"frame 100,")
            monitor.process.send_signal(signal.SIGTERM)
            status, errors = monitor.finish()
        finally:
            os.close(reader)
        self.assertTrue(going_on, errors)
        self.assertEqual(status, 0, errors)
        self.assertIn("stopped by SIGTERM", errors)
        self.assertIn("1 event was not delivered to the events file events.fifo", errors)
        report = read_report(run)
        self.assertEqual([v["plate"] for v in report["site_vehicles"]] + report["other_vehicles"], ["京AAAAAA"])
        keys = list(report)
        self.assertGreater(keys.index("events_undelivered"), keys.index("other_vehicles"))  # new fields at the end
        self.assertEqual(report["events_undelivered"], 1)

    def test_lost_standard_output_is_said_once_and_the_run_goes_on(self):
        run = self.run_directory("stdout_gone", reading=True)
        e2e.make_striped_recording(os.path.join(run, "gate.avi"),
                                   [(None, 0, 3), ("京AAAAAA", 100, 32), (None, 0, 3), ("京B00000", 40, 6)])
        monitor = subprocess.Popen([ARGS.monitor], cwd=run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=e2e.headless_environment(LPR_REPORT="report.json", LPR_OUTPUT="/dev/null"))
        monitor.stdout.close()  # its reader is gone before the first line
        try:
            _, errors = monitor.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            monitor.kill()
            _, errors = monitor.communicate()
        errors = errors.decode()
        self.assertEqual(monitor.returncode, 0, errors)
        self.assertEqual(errors.count("standard output cannot be written any more"), 1, errors)
        report = read_report(run)
        self.assertEqual(report["frames"], 44)
        self.assertEqual(report["other_vehicles"], ["京AAAAAA", "京B00000"])

    def test_non_regular_files_are_refused_at_once(self):
        run = self.run_directory("non_regular")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        os.mkfifo(os.path.join(run, "a.fifo"))
        cases = [
            # variable, value: a FIFO would block the monitor for ever
            ("LPR_REPORT", "a.fifo"),
            ("LPR_WHITELIST", "a.fifo"),
            ("LPR_OUTPUT", "a.fifo"),
            ("LPR_VIDEO", "a.fifo"),
            ("LPR_REPORT", "/dev/full"),
            ("LPR_OUTPUT", "/dev/full"),
        ]
        for variable, value in cases:
            with self.subTest(variable=variable, value=value):
                result = self.run_monitor(run, timeout=60, **{variable: value})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot use %s as " % value, result.stderr)
                self.assertIn("not a regular file", result.stderr)
        # The image library also takes a recording as a file: address.
        fifo = os.path.join(run, "a.fifo")
        for value in ("file:" + fifo, "file://" + fifo):
            with self.subTest(variable="LPR_VIDEO", value=value):
                result = self.run_monitor(run, timeout=60, LPR_VIDEO=value)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot use %s as the recording" % fifo, result.stderr)

    def test_font_that_is_a_fifo_is_refused_at_start_up(self):
        run = self.run_directory("font_fifo")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        os.remove(os.path.join(run, "simhei.ttf"))
        os.mkfifo(os.path.join(run, "simhei.ttf"))
        result = self.run_monitor(run, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot use ./simhei.ttf as the font: a FIFO, not a regular file", result.stderr)

    def test_output_that_cannot_take_video_is_refused_at_start_up(self):
        run = self.run_directory("output_without_extension")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        result = self.run_monitor(run, timeout=60, LPR_OUTPUT="annotated")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot write the annotated video annotated: the image library writes no video of this kind",
                      result.stderr)
        self.assertEqual(sorted(os.listdir(run)), ["gate.avi", "model", "simhei.ttf"])

    def test_outputs_that_are_the_recording_are_refused(self):
        """Watching the last annotated video again (LPR_VIDEO naming the file
        LPR_OUTPUT writes) must not overwrite it, under any of its names."""
        run = self.run_directory("outputs_onto_the_recording")
        recording = os.path.join(run, "watched.avi")
        shutil.copy(self.recording, recording)
        os.link(recording, os.path.join(run, "hard_link.avi"))
        with open(recording, "rb") as f:
            before = f.read()
        cases = [
            ("LPR_OUTPUT", "watched.avi", "the annotated video"),
            ("LPR_OUTPUT", "hard_link.avi", "the annotated video"),
            ("LPR_REPORT", "watched.avi", "the report"),
            ("LPR_EVENTS", "./watched.avi", "the events"),
            ("LPR_DB", "watched.avi", "the journal"),
        ]
        for variable, value, what in cases:
            with self.subTest(variable=variable, value=value):
                result = self.run_monitor(run, timeout=60, LPR_VIDEO="watched.avi", **{variable: value})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot write %s %s: it is the recording being read (LPR_VIDEO)" % (what, value),
                              result.stderr)
                with open(recording, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_outputs_that_are_one_file_are_refused(self):
        """The report written over the journal would destroy its passages,
        events appended to it would corrupt it: each output is a file of its own."""
        run = self.run_directory("outputs_onto_each_other")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        journal = os.path.join(run, "events.sqlite")
        sqlite3.connect(journal).execute("CREATE TABLE kept (x)").connection.commit()
        with open(journal, "rb") as f:
            before = f.read()
        os.symlink("events.sqlite", os.path.join(run, "journal_link"))
        cases = [
            ({"LPR_REPORT": "events.sqlite"}, "the report (LPR_REPORT) events.sqlite: it is the journal (LPR_DB)"),
            ({"LPR_REPORT": "journal_link"}, "the report (LPR_REPORT) journal_link: it is the journal (LPR_DB)"),
            ({"LPR_EVENTS": "./events.sqlite"}, "the events (LPR_EVENTS) ./events.sqlite: it is the journal"),
            # Not made yet, named twice.
            ({"LPR_EVENTS": "out/../log.jsonl", "LPR_REPORT": "log.jsonl"},
             "the events (LPR_EVENTS) out/../log.jsonl: it is the report (LPR_REPORT)"),
        ]
        os.mkdir(os.path.join(run, "out"))
        for settings, message in cases:
            with self.subTest(**settings):
                result = self.run_monitor(run, timeout=60, **settings)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("cannot write " + message, result.stderr)
                with open(journal, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertFalse(os.path.exists(os.path.join(run, "log.jsonl")))

    def test_annotated_video_on_a_disk_that_fills_up_is_cut_and_said(self):
        """The video writer says nothing when its disk is full: the video
        is closed while there is room for its index, and the run fails."""
        self.damaged_recordings()  # makes long.avi, 210 frames
        run = self.run_directory("full_disk")
        disk = os.path.join(run, "disk")
        os.mkdir(disk)
        # 4.5 MiB: half a MiB above the room the monitor keeps free.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4608k", "tmpfs", disk]).returncode != 0:
            self.skipTest("cannot mount a small file system here")
        try:
            result = self.run_monitor(run, LPR_VIDEO=os.path.join(self.root, "long.avi"),
                                      LPR_OUTPUT=os.path.join(disk, "out.avi"), LPR_REPORT="report.json")
            self.assertEqual(result.returncode, 1, result.stderr)
            said = re.search(r"cannot write the annotated video \S+ further: its disk is full; "
                             r"the video ends after (\d+) frames", result.stderr)
            self.assertIsNotNone(said, result.stderr)
            self.assertIn("out.avi (cut short: its disk is full)", result.stderr)
            self.assertEqual(read_report(run)["frames"], 210)  # the run itself went on
            written = int(said.group(1))
            self.assertTrue(0 < written < 210, written)
            self.assertEqual(len(e2e.read_video(os.path.join(disk, "out.avi"))), written)

            # Named through a link from a roomy disk: the file's own disk counts.
            os.remove(os.path.join(disk, "out.avi"))
            os.symlink(os.path.join(disk, "out.avi"), os.path.join(run, "link.avi"))
            result = self.run_monitor(run, LPR_VIDEO=os.path.join(self.root, "long.avi"), LPR_OUTPUT="link.avi")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("link.avi (cut short: its disk is full)", result.stderr)

            # An earlier video of that name, which the new one replaces, is room.
            with open(os.path.join(disk, "out.avi"), "wb") as f:
                f.write(b"\0" * (4608 - 64) * 1024)
            result = self.run_monitor(run, LPR_VIDEO=os.path.join(self.root, "long.avi"),
                                      LPR_OUTPUT=os.path.join(disk, "out.avi"))
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("out.avi (cut short: its disk is full)", result.stderr)
            self.assertGreater(len(e2e.read_video(os.path.join(disk, "out.avi"))), 0)

            # A disk already full: no frame is begun.
            os.remove(os.path.join(disk, "out.avi"))
            with open(os.path.join(disk, "filler"), "wb") as f:
                f.write(b"\0" * (4608 - 64) * 1024)
            result = self.run_monitor(run, LPR_VIDEO=os.path.join(self.root, "long.avi"),
                                      LPR_OUTPUT=os.path.join(disk, "out.avi"))
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("cannot write the annotated video %s: its disk is full\n" % os.path.join(disk, "out.avi"),
                          result.stderr)
            self.assertNotIn("annotated video: ", result.stderr)
            self.assertNotIn("no frame was recognised", result.stderr)
        finally:
            subprocess.run(["umount", disk])

    def test_a_headless_value_other_than_1_or_0_is_refused(self):
        run = self.run_directory("headless_yes")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        result = self.run_monitor(run, timeout=60, LPR_HEADLESS="yes")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn('LPR_HEADLESS must be 1 (no window) or 0, not "yes"', result.stderr)

    def test_report_that_cannot_be_written_follows_the_summary(self):
        run = self.run_directory("report_gone")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        os.mkdir(os.path.join(run, "reports"))
        fifo = os.path.join(run, "events.fifo")
        os.mkfifo(fifo)
        monitor = Monitor(run, e2e.headless_environment(LPR_REPORT="reports/r.json", LPR_EVENTS="events.fifo"))
        # The monitor waits for the FIFO's reader: the report's folder goes meanwhile.
        waiting = monitor.wait_for("waiting for a reader of the events FIFO")
        shutil.rmtree(os.path.join(run, "reports"))
        with open(fifo, encoding="utf-8") as events:
            events.read()
        status, errors = monitor.finish()
        self.assertTrue(waiting, errors)
        self.assertEqual(status, 1, errors)
        summary = errors.find("confirmed site vehicles")
        failure = errors.find("cannot write the report reports/r.json: No such file or directory")
        self.assertGreaterEqual(summary, 0, errors)
        self.assertGreater(failure, summary, errors)
        self.assertIn("%d frames in" % self.frames, errors)

    def damaged_recordings(self):
        """A 210-frame recording, one with frames 60 to 119 (from 0) damaged,
        and one cut after its 59th frame; the containers list 210 frames."""
        source = os.path.join(self.root, "long.avi")
        if not os.path.exists(source):
            self.assertEqual(e2e.make_recording(source, frames_per_car=30, gap=10, size=(320, 180)), 210)
            shutil.copy(source, os.path.join(self.root, "damaged.avi"))
            e2e.corrupt_frames(os.path.join(self.root, "damaged.avi"), range(60, 120))
            with open(source, "rb") as f:
                data = f.read()
            starts = [m.start() for m in re.finditer(b"\xff\xd8\xff", data)]
            with open(os.path.join(self.root, "truncated.avi"), "wb") as f:
                f.write(data[:starts[59]])
        return os.path.join(self.root, "damaged.avi"), os.path.join(self.root, "truncated.avi")

    def matroska_with_longer_audio(self):
        """The 210 frames (8.4 s) in Matroska with 12 s of sound: the
        container's duration, and a frame count estimated from it, run past
        the video."""
        path = os.path.join(self.root, "with_sound.mkv")
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.path.join(self.root, "long.avi"),
                            "-f", "lavfi", "-i", "sine=duration=12", "-c:v", "copy", "-c:a", "pcm_s16le", path],
                           check=True)
        return path

    def renamed(self, recording, name):
        path = os.path.join(self.root, name)
        shutil.copy(recording, path)
        return path

    def mp4(self, name, *options):
        """The 210 frames in MP4 with 12 s of sound, made with ffmpeg's options."""
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", os.path.join(self.root, "long.avi"),
                            "-f", "lavfi", "-i", "sine=duration=12", "-c:v", "libx264", "-preset", "ultrafast",
                            "-c:a", "aac"] + list(options) + [path], check=True)
        return path

    def with_listed_frames(self, count, name):
        """The complete long recording with a header that lists `count` frames."""
        with open(os.path.join(self.root, "long.avi"), "rb") as f:
            data = bytearray(f.read())
        stream_header = data.find(b"strh")
        data[0x30:0x34] = struct.pack("<I", count)  # the main header's total frames
        data[stream_header + 40:stream_header + 44] = struct.pack("<I", count)  # the stream's length
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_damaged_and_truncated_recordings_are_read_as_far_as_they_go(self):
        damaged, truncated = self.damaged_recordings()
        cases = [
            # name, recording, decoded, undecodable, ended early, frames the container lists, status
            ("damaged in the middle", damaged, 150, 60, False, 210, 2),
            ("truncated", truncated, 59, 151, True, 210, 2),
            # Matroska lists no frames: its estimate is no count to miss.
            ("complete, sound longer than the video", self.matroska_with_longer_audio(), 210, 0, False, 0, 0),
            # The container is told by its first bytes, whatever the name says.
            ("truncated, named without an extension", self.renamed(truncated, "truncated_recording"),
             59, 151, True, 210, 2),
            ("Matroska named .avi", self.renamed(self.matroska_with_longer_audio(), "with_sound.avi"),
             210, 0, False, 0, 0),
            # MP4 lists its frames in its movie box (here after the frames);
            # a fragmented one, as cameras write, does not.
            ("MP4", self.mp4("with_sound.mp4"), 210, 0, False, 210, 0),
            ("fragmented MP4", self.mp4("fragmented.mp4", "-movflags", "frag_keyframe+empty_moov"),
             210, 0, False, 0, 0),
            # A damaged header listing more frames than the file can hold is
            # no count: the reader would try to read them for hours.
            ("header listing two billion frames", self.with_listed_frames(2000000000, "huge_count.avi"),
             210, 0, False, 0, 0),
        ]
        for name, recording, decoded, undecodable, ended_early, listed, status in cases:
            with self.subTest(name):
                run = self.run_directory("lost_" + name.replace(" ", "_").replace(",", ""))
                result = self.run_monitor(run, LPR_VIDEO=recording, LPR_REPORT="report.json",
                                          LPR_OUTPUT="/dev/null")
                self.assertEqual(result.returncode, status, result.stderr)
                report = read_report(run)
                self.assertEqual((report["frames_decoded"], report["frames_undecodable"]), (decoded, undecodable))
                self.assertEqual(report["frames"], decoded)
                self.assertEqual(report["frames_expected"], listed)
                self.assertEqual(report["ended_early"], ended_early)
                self.assertIn("undecodable %d" % undecodable, result.stderr)
                self.assert_only_own_lines(result.stderr)  # none of the decoder's own
                early = "no frame could be read after frame 59 of the 210 its container lists"
                if ended_early:
                    self.assertIn(early, result.stderr)
                else:
                    self.assertNotIn("ended early", result.stderr)

    def assert_only_own_lines(self, errors):
        for line in errors.splitlines():
            self.assertTrue(line.startswith("lpr_monitor: "), errors)

    def test_stream_credentials_and_library_messages_stay_out_of_the_log(self):
        run = self.run_directory("credentials")
        port = e2e_free_port()
        # Nothing listens there: every attempt fails, and each failure is said.
        monitor = Monitor(run, e2e.headless_environment(
            LPR_VIDEO="rtsp://admin:s3cret@127.0.0.1:%d/gate?token=t0ken&fps=5" % port, LPR_REPORT="report.json"))
        tried = monitor.wait_for(r"trying again in 0\.5 s")
        monitor.process.send_signal(signal.SIGTERM)
        status, errors = monitor.finish()
        self.assertTrue(tried, errors)
        self.assertEqual(status, 0, errors)
        self.assertIn("cannot open rtsp://admin:***@127.0.0.1:%d/gate?token=***&fps=5; trying again" % port, errors)
        self.assertNotIn("s3cret", errors)
        self.assertNotIn("t0ken", errors)
        self.assert_only_own_lines(errors)

    def test_source_that_drops_every_connection_backs_off(self):
        stream = os.path.join(self.root, "gate.ts")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", self.recording, "-an", "-c:v",
                        "libx264", "-preset", "ultrafast", "-g", "5", "-f", "mpegts", stream], check=True)
        with open(stream, "rb") as f:
            server = DroppingServer(f.read())
        self.addCleanup(server.close)
        run = self.run_directory("dropping_stream")
        source = "tcp://127.0.0.1:%d" % server.port
        monitor = Monitor(run, e2e.headless_environment(LPR_VIDEO=source, LPR_OUTPUT="/dev/null"))
        deadline = time.monotonic() + DEADLINE
        while server.connections < 5 and time.monotonic() < deadline and monitor.process.poll() is None:
            time.sleep(0.05)
        connections = server.connections
        monitor.process.send_signal(signal.SIGTERM)
        status, errors = monitor.finish()
        self.assertGreaterEqual(connections, 5, errors)
        self.assertEqual(status, 0, errors)
        # Each drop doubles the wait: frames never flowed for long.
        for wait in ("0.25", "0.5", "1", "2"):
            self.assertIn("lost %s; trying again in %s s\n" % (source, wait), errors)
        # The identical "reconnected" line once, and the count of its repeats at the end.
        self.assertEqual(errors.count("reconnected to %s\n" % source), 1, errors)
        self.assertRegex(errors, r"reconnected to %s \(\d+ more since it was last shown(; the last \d+ s ago)?\)"
                         % re.escape(source))

    def test_a_second_monitor_on_the_same_journal_is_refused(self):
        # Two gates' settings naming one journal would mix their passages,
        # and each gate would publish the other's as its own.
        run = self.run_directory("one_journal")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        first = Monitor(run, e2e.headless_environment(LPR_VIDEO="tcp://127.0.0.1:%d" % e2e_free_port(),
                                                      LPR_OUTPUT="/dev/null"))
        self.assertTrue(first.wait_for(r"cannot open tcp://"), first.errors())
        second = self.run_monitor(run, timeout=60)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn("the journal events.sqlite is written by another monitor", second.stderr)
        # A journal of its own is no conflict; the same one is free once the first has ended.
        other = self.run_monitor(run, timeout=120, LPR_DB="other.sqlite")
        self.assertEqual(other.returncode, 0, other.stderr)
        first.process.send_signal(signal.SIGTERM)
        status, errors = first.finish()
        self.assertEqual(status, 0, errors)
        again = self.run_monitor(run, timeout=120)
        self.assertEqual(again.returncode, 0, again.stderr)

    def test_recording_named_like_a_camera_is_read_as_a_file(self):
        run = self.run_directory("file_named_0")
        shutil.copy(self.recording, os.path.join(run, "0"))
        result = self.run_monitor(run, timeout=120, LPR_VIDEO="0", LPR_REPORT="report.json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_report(run)["frames"], self.frames)

    def test_stop_signal_before_the_program_runs_is_a_clean_stop(self):
        run = self.run_directory("early_stop")
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        # SIGTERM blocked from the start and sent at once: it is pending
        # when the first instruction of the monitor runs, as a signal during
        # the libraries' start-up would be.
        monitor = Monitor(run, e2e.headless_environment(LPR_REPORT="report.json"),
                          preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}))
        monitor.process.send_signal(signal.SIGTERM)
        status, errors = monitor.finish()
        self.assertEqual(status, 0, errors)
        self.assertIn("stopped by SIGTERM", errors)
        self.assertEqual(read_report(run)["frames"], 0)


if __name__ == "__main__":
    monitor_cli.run_tests(helpers=[e2e])
