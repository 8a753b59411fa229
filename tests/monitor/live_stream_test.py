#!/usr/bin/python3
"""lpr_monitor on live streams served over the loopback.

The bundled gate recording (demo/make_gate_video.py, 1280 x 720, 25 frames/s)
is served in real time by Debian's ffmpeg as H.264 in MPEG-TS over TCP, and
by Debian's GStreamer RTSP server (rtsp_server.py). The monitor runs with
the trained models of model/, headless, with its events going to a FIFO that
the test reads as the lines arrive.

Waits are bounded and poll for what they wait for. What depends on the
machine's speed and load is checked only with --performance: that
recognition, slower than the stream, drops frames instead of falling behind
(the lag figures the monitor reports about itself), that events arrive as
their vehicles pass, and that every vehicle is read whole (which needs
enough frames of each).

Run: live_stream_test.py --monitor PATH --source REPO [--performance] [unittest args]
"""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_cli  # noqa: E402

ARGS = None
FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
SITE = {"皖A195K9": "张伟 行政部 13800000001", "皖AT022C": "王芳 研发部 13800000002",
        "皖AUJ299": "赵敏 后勤部 13800000007"}
OTHERS = {"皖A256R2", "皖AMK620"}
EVENT_KEYS = ["time", "plate", "site", "description", "frame"]
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def free_port():
    """A loopback port free now; a server started on it may find it taken
    (Server.on_free_port tries another)."""
    return free_ports(1)[0]


def ephemeral_ports():
    """The range the kernel takes the local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_ports(count):
    """count distinct loopback ports free now, below the kernel's range for
    outgoing connections: a server stopped and started again on its port
    (a camera or broker that comes back) must not find it taken by some
    client's connection meanwhile. All are held at once while they are
    chosen, so none is handed out twice."""
    low, _ = ephemeral_ports()
    # Where the kernel's range starts low (1024 in some containers), the
    # ports are drawn from above 10000 all the same.
    candidates = random.sample(range(10000, max(low, 10000 + 8 * count + 400)), 4 * count + 200)
    sockets = []
    try:
        for port in candidates:
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            sockets.append(s)
            if len(sockets) == count:
                return [s.getsockname()[1] for s in sockets]
        raise AssertionError("no %d free ports below %d" % (count, low))
    finally:
        for s in sockets:
            s.close()


def process_listens_on(process, ports, timeout):
    """True once process itself listens on every one of ports (another
    program answering there does not count), False when it ended before (a
    port was taken). A server that serves one client (ffmpeg's listen=1)
    stops listening once a client came: serving it on the port counts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if set(ports) <= served_ports(process.pid):
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.05)
    raise AssertionError("process %d did not listen on %s within %d s" % (process.pid, list(ports), timeout))


def served_ports(pid):
    """The TCP ports on which process pid listens or holds a client's
    connection (the ports here are below the range of outgoing connections'
    own ports, so a connection of its own as a client does not count)."""
    fd_folder = "/proc/%d/fd" % pid
    inodes = set()
    try:
        fds = os.listdir(fd_folder)
    except OSError:
        return set()
    for fd in fds:
        try:
            target = os.readlink(os.path.join(fd_folder, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                # 0A: LISTEN; 01: ESTABLISHED
                if fields[3] in ("0A", "01") and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class Lines:
    """Lines of a stream read in a thread, each with its arrival time."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, pattern, timeout, after=0.0):
        """Arrival time of the first line after `after` that matches, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for arrived, line in self.snapshot():
                if arrived >= after and re.search(pattern, line):
                    return arrived
            time.sleep(0.1)
        return None

    def text(self):
        return "\n".join(line for _, line in self.snapshot())


class EventReader:
    """Reads the monitor's events FIFO line by line as they are written."""

    def __init__(self, path):
        self.path = path
        self.events = Lines([])
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, encoding="utf-8") as fifo:  # waits for the monitor
            for line in fifo:
                with self.events.lock:
                    self.events.lines.append((time.monotonic(), line.rstrip("\n")))


class Monitor:
    def __init__(self, run, source, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "DISPLAY"}
        env.update(LPR_VIDEO=source, LPR_HEADLESS="1", LPR_REPORT="report.json", LPR_EVENTS="events.fifo",
                   LPR_OUTPUT="annotated.avi", **extra)
        self.run = run
        os.mkfifo(os.path.join(run, "events.fifo"))
        self.events = EventReader(os.path.join(run, "events.fifo"))
        self.process = subprocess.Popen([ARGS.monitor], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        self.stderr = Lines(self.process.stderr)

    def terminate(self, timeout=60):
        """SIGTERM; the exit status, the report and the event lines."""
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=timeout)
        self.stderr.thread.join(timeout=10)
        self.process.stderr.close()
        self.events.thread.join(timeout=10)
        with open(os.path.join(self.run, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        return status, report, [(t, json.loads(line)) for t, line in self.events.events.snapshot()]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()


class Server:
    """A live stream server process."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)

    def listens_on(self, port, timeout=60):
        """True once the server listens on port, False when it ended before
        (the port was taken)."""
        try:
            return process_listens_on(self.process, [port], timeout)
        except AssertionError:
            self.stop()
            raise

    @classmethod
    def on_free_port(cls, command_for_port, attempts=5):
        """(server, port): command_for_port(port) started on a free port and
        listening there."""
        for _ in range(attempts):
            port = free_port()
            server = cls(command_for_port(port))
            if server.listens_on(port):
                return server, port
            server.stop()
        raise AssertionError("no server could listen on a free port in %d attempts" % attempts)

    @staticmethod
    def mpegts_command(recording, port, start_seconds=0, plays=1):
        """H.264 in MPEG-TS over TCP at 25 frames/s, for one client."""
        return ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-ss", str(start_seconds),
                "-stream_loop", str(plays - 1), "-i", recording,
                "-an", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                "-f", "mpegts", "tcp://127.0.0.1:%d?listen=1" % port]

    @classmethod
    def mpegts(cls, recording, **options):
        """(server, port) of an MPEG-TS stream on a free port."""
        return cls.on_free_port(lambda port: cls.mpegts_command(recording, port, **options))

    @classmethod
    def mpegts_again(cls, recording, port, **options):
        """(server, port) of an MPEG-TS stream on the port of one that has ended."""
        server = cls(cls.mpegts_command(recording, port, **options))
        if not server.listens_on(port):
            server.stop()
            raise AssertionError("port %d was taken while its server was away" % port)
        return server, port

    @classmethod
    def rtsp(cls, recording):
        """(server, port) of the RTSP server, on the free port that it bound."""
        server = cls([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "rtsp_server.py"),
                      recording])
        ready = server.process.stdout.readline().split()
        assert len(ready) == 2 and ready[0] == "ready", ready
        return server, int(ready[1])

    def finished(self, timeout):
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.process.stdout.close()


class LiveStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_live_")
        cls.recording = os.path.join(cls.root, "gate.avi")
        subprocess.run([sys.executable, os.path.join(ARGS.source, "demo", "make_gate_video.py"), cls.recording],
                       check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()

    def run_directory(self, name):
        run = os.path.join(self.root, name)
        os.makedirs(run)
        os.symlink(os.path.join(ARGS.source, "model"), os.path.join(run, "model"))
        os.symlink(FONT, os.path.join(run, "simhei.ttf"))
        shutil.copy(os.path.join(ARGS.source, "demo", "whitelist.csv"), os.path.join(run, "whitelist.csv"))
        return run

    def start_monitor(self, run, source, **extra):
        monitor = Monitor(run, source, **extra)
        self.cleanups.append(monitor.kill)
        return monitor

    def start_server(self, server_and_port):
        """The port of a server from Server.mpegts or Server.rtsp, stopped after the test."""
        server, port = server_and_port
        self.cleanups.append(server.stop)
        return server, port

    def check_event(self, event):
        self.assertEqual(list(event), EVENT_KEYS)
        self.assertRegex(event["time"], ISO_TIME)
        plate = event["plate"]
        self.assertEqual(event["site"], plate in SITE)
        self.assertEqual(event["description"], SITE.get(plate, ""))
        self.assertIsInstance(event["frame"], int)

    def test_tcp_stream_whole_recording(self):
        run = self.run_directory("tcp")
        server, port = self.start_server(Server.mpegts(self.recording))
        monitor = self.start_monitor(run, "tcp://127.0.0.1:%d" % port)
        self.assertTrue(server.finished(timeout=180), "the stream did not end")
        stream_end = time.monotonic()
        # The stream is over: the monitor says so and keeps trying.
        self.assertIsNotNone(monitor.stderr.wait_for(r"lost tcp://127\.0\.0\.1:%d" % port, timeout=60),
                             monitor.stderr.text())
        self.assertIsNotNone(monitor.stderr.wait_for(r"trying again in", timeout=30), monitor.stderr.text())
        status, report, events = monitor.terminate()
        log = monitor.stderr.text()
        self.assertEqual(status, 0, log)
        self.assertIn("stopped by SIGTERM", log)

        figures = {k: report[k] for k in ("frames", "frames_decoded", "frames_recognised", "frames_dropped",
                                          "lag_median_ms", "lag_p95_ms", "recognition_median_ms")}
        print("\ntcp stream figures:", figures, file=sys.stderr)
        self.assertGreaterEqual(report["frames_decoded"], 400)
        self.assertEqual(report["frames_recognised"] + report["frames_dropped"], report["frames_decoded"])
        # The annotated video was closed properly: every recognised frame is in it.
        capture = cv2.VideoCapture(os.path.join(run, "annotated.avi"))
        self.assertEqual(int(capture.get(cv2.CAP_PROP_FRAME_COUNT)), report["frames"])

        # One event per confirmed vehicle, in the report's lists too.
        for _, event in events:
            self.check_event(event)
        plates = [e["plate"] for _, e in events]
        self.assertEqual(len(plates), len(set(plates)), plates)
        self.assertEqual(sorted(plates), sorted([v["plate"] for v in report["site_vehicles"]] +
                                                report["other_vehicles"]))
        for vehicle in report["site_vehicles"]:
            self.assertEqual(vehicle["description"], SITE[vehicle["plate"]])
        frames = [e["frame"] for _, e in events]
        self.assertEqual(frames, sorted(frames))
        if not ARGS.performance:
            return

        # No backlog: recognition is slower than 25 frames/s, so frames are
        # dropped and the lag stays near one recognition.
        self.assertGreater(report["frames_dropped"], 0)
        self.assertLess(report["lag_median_ms"], 2 * report["recognition_median_ms"] + 50, figures)
        # With enough frames of each vehicle: each confirmed once, read
        # whole, in the right list.
        self.assertEqual(sorted(v["plate"] for v in report["site_vehicles"]), sorted(SITE), log)
        self.assertEqual(sorted(report["other_vehicles"]), sorted(OTHERS), log)
        # Each event written when its vehicle was confirmed: all but the last
        # vehicle (confirmed when the run ends) arrived while the stream was
        # still playing, one after another.
        arrivals = [t for t, _ in events]
        self.assertLess(arrivals[3], stream_end)
        self.assertGreater(arrivals[3] - arrivals[0], 3.0, "events came in a burst, not as they happened")

    def test_reconnects_when_the_server_returns(self):
        run = self.run_directory("reconnect")
        server, port = self.start_server(Server.mpegts(self.recording))
        monitor = self.start_monitor(run, "tcp://127.0.0.1:%d" % port)
        source = r"tcp://127\.0\.0\.1:%d" % port
        self.assertIsNotNone(monitor.stderr.wait_for(r"reading " + source, timeout=120), monitor.stderr.text())
        # Frames flow (the first progress line) before the server goes away.
        self.assertIsNotNone(monitor.stderr.wait_for(r"lpr_monitor: frame \d+,", timeout=120),
                             monitor.stderr.text())
        server.stop()
        lost = monitor.stderr.wait_for(r"lost " + source, timeout=60)
        self.assertIsNotNone(lost, monitor.stderr.text())
        # It stays away for at least one attempt to open it again.
        self.assertIsNotNone(monitor.stderr.wait_for(r"cannot open " + source, timeout=60, after=lost),
                             monitor.stderr.text())
        # Back from 8 s into the recording: the last two vehicles are still to come.
        back = time.monotonic()
        self.start_server(Server.mpegts_again(self.recording, port, start_seconds=8))
        reconnected = monitor.stderr.wait_for(r"reconnected to " + source, timeout=30, after=lost)
        self.assertIsNotNone(reconnected, monitor.stderr.text())
        print("\nreconnected %.1f s after the server's return" % (reconnected - back), file=sys.stderr)
        # The run goes on: vehicles of the second part are confirmed.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not any(
                t > reconnected for t, _ in monitor.events.events.snapshot()):
            time.sleep(0.2)
        status, report, events = monitor.terminate()
        log = monitor.stderr.text()
        self.assertEqual(status, 0, log)
        # (Which plates, and how well read, is the whole-recording test's
        # business: this part of the stream gives few frames per vehicle.)
        self.assertTrue([e for t, e in events if t > reconnected], log)
        for _, event in events:
            self.check_event(event)
        plates = [e["plate"] for _, e in events]
        self.assertEqual(len(plates), len(set(plates)), plates)

    def test_recording_played_twice_gives_a_passage_per_car_and_play(self):
        # The same five cars twice, about 18 s apart: two passages each with
        # a 5 s repeat window, one each with the default window.
        for name, extra, plays_counted in (("short_window", {"LPR_REPEAT_S": "5"}, 2), ("default_window", {}, 1)):
            with self.subTest(name):
                run = self.run_directory("twice_" + name)
                server, port = self.start_server(Server.mpegts(self.recording, plays=2))
                monitor = self.start_monitor(run, "tcp://127.0.0.1:%d" % port, **extra)
                self.assertTrue(server.finished(timeout=240), "the stream did not end")
                self.assertIsNotNone(monitor.stderr.wait_for(r"lost tcp://", timeout=60), monitor.stderr.text())
                status, report, events = monitor.terminate()
                log = monitor.stderr.text()
                self.assertEqual(status, 0, log)
                passages = {}
                for _, event in events:
                    self.check_event(event)
                    passages[event["plate"]] = passages.get(event["plate"], 0) + 1
                print("\nrecording played twice, %s: passages %s" % (name, passages), file=sys.stderr)
                self.assertEqual(report["passages"], len(events))
                # The journal holds the same passages.
                with sqlite3.connect(os.path.join(run, "events.sqlite")) as db:
                    rows = db.execute("SELECT plate, frame FROM passages ORDER BY id").fetchall()
                self.assertEqual(rows, [(e["plate"], e["frame"]) for _, e in events])
                # The report's lists are the vehicles, once each, as before.
                self.assertEqual(len(report["other_vehicles"]), len(set(report["other_vehicles"])))
                self.assertLessEqual(max(passages.values(), default=0), plays_counted, passages)
                if not ARGS.performance:
                    continue
                # With enough frames of each car, every car of every play.
                self.assertEqual(passages, {plate: plays_counted for plate in list(SITE) + list(OTHERS)}, log)
                self.assertEqual(sorted(report["other_vehicles"]), sorted(OTHERS))

    def test_rtsp_stream(self):
        run = self.run_directory("rtsp")
        _, port = self.start_server(Server.rtsp(self.recording))
        monitor = self.start_monitor(run, "rtsp://127.0.0.1:%d/gate" % port)
        # Three vehicles confirmed while the stream plays, then stop.
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and len(monitor.events.events.snapshot()) < 3:
            time.sleep(0.2)
        status, report, events = monitor.terminate()
        log = monitor.stderr.text()
        self.assertEqual(status, 0, log)
        self.assertGreaterEqual(len(events), 3, log)
        for _, event in events:
            self.check_event(event)
        if ARGS.performance:
            # The stream kept up to its end: a slower machine may reach three
            # vehicles only after the server's stream ended and played again.
            self.assertNotIn("lost", log)
            self.assertGreater(report["frames_dropped"], 0)


if __name__ == "__main__":
    monitor_cli.run_tests(
        performance="also check what depends on the machine's speed: dropped frames, lag, event timing, "
                    "every vehicle read whole")
