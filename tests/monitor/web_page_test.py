#!/usr/bin/python3
"""lpr_monitor's web page and API (LPR_HTTP) during a run.

A short synthetic recording that the monitor's fixture models read (two
vehicles, see monitor_e2e_test.py) is served in a loop by Debian's ffmpeg
over the loopback (FFV1 in Matroska, lossless, paced at 25 frames/s), so
the monitor runs until the test ends it. The monitor serves on a free port
of 127.0.0.1 that it chooses itself (LPR_HTTP=127.0.0.1:0) and names on
standard error. A plain HTTP client (urllib and raw sockets) checks the
token, the API, the photographs, the MJPEG stream (every part decodes as a
JPEG), the limit of eight stream clients, a client that never reads, and
the health check when the source goes away; headless Chromium loads the
page and shows the live picture and the passages.

Every wait polls a condition with a generous deadline.

Run: web_page_test.py --monitor PATH --source REPO [--screenshot PNG] [unittest args]
"""

import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_stream_test as live  # noqa: E402
from browser_page import BrowserPage  # noqa: E402
import monitor_cli  # noqa: E402
import monitor_e2e_test as e2e  # noqa: E402

ARGS = None
SITE_PLATE, OTHER_PLATE = "京AAAAAA", "京B00000"
DESCRIPTION = "测试 保卫部 13900000000"
FRAME_SIZE = (240, 320)
CHROMIUM = "/usr/bin/chromium"
CYAN = np.array(e2e.CYAN)


def poll(condition, timeout, interval=0.2):
    """condition()'s first true value within timeout seconds, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    return None


class Gate:
    """A looped live stream of the two-vehicle recording and the monitor watching it."""

    def __init__(self, root, name, token=None, http="127.0.0.1:0"):
        self.run = e2e.make_run_directory(root, name, reading=True)
        recording = os.path.join(self.run, "recording.avi")
        e2e.make_striped_recording(recording, [(None, 0, 3), (SITE_PLATE, 100, 60), (None, 0, 10),
                                               (OTHER_PLATE, 40, 60), (None, 0, 20)])
        with open(os.path.join(self.run, "whitelist.csv"), "w", encoding="utf-8") as f:
            f.write("%s,%s\n" % (SITE_PLATE, DESCRIPTION))
        self.source, stream_port = live.Server.on_free_port(
            lambda port: ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                          "-i", recording, "-c", "copy", "-f", "matroska", "tcp://127.0.0.1:%d?listen=1" % port])
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "DISPLAY"}
        # The stream loops for as long as the tests take: each vehicle is one
        # passage however long that is (a live source's repeat window runs
        # on the clock).
        env.update(LPR_VIDEO="tcp://127.0.0.1:%d" % stream_port, LPR_HEADLESS="1", LPR_OUTPUT="/dev/null",
                   LPR_EVENTS="events.jsonl", LPR_HTTP=http, LPR_REPEAT_S="31536000")
        self.token = token
        if token:
            with open(os.path.join(self.run, "token.txt"), "w") as f:
                f.write(token + "\n")
            env["LPR_HTTP_TOKEN_FILE"] = "token.txt"
        self.env = env
        self.start_monitor()

    def start_monitor(self):
        self.process = subprocess.Popen([ARGS.monitor], cwd=self.run, env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.stderr = live.Lines(self.process.stderr)
        if self.stderr.wait_for(r"web page at http://127\.0\.0\.1:\d+/", timeout=120) is None:
            self.stop()
            raise AssertionError("the monitor named no web page:\n" + self.stderr.text())
        self.port = int(re.search(r"web page at http://127\.0\.0\.1:(\d+)/", self.stderr.text()).group(1))
        self.base = "http://127.0.0.1:%d" % self.port

    def restart_monitor(self):
        """SIGTERM to the monitor, then the same monitor again (a service
        restart); the source keeps running. The first run's exit status."""
        status = self.stop_monitor()
        self.start_monitor()
        return status

    def headers(self):
        return {"Authorization": "Bearer " + self.token} if self.token else {}

    def get(self, path, headers=None, timeout=30, limit=None):
        """(status, headers, body) of a GET with the token unless headers are given;
        the body up to limit bytes, so that a stream answered by mistake ends too."""
        request = urllib.request.Request(self.base + path, headers=self.headers() if headers is None else headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, response.headers, response.read(limit)
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read(limit)

    def json(self, path):
        status, _, body = self.get(path)
        if status != 200:
            raise AssertionError("%s: %d %s" % (path, status, body[:200]))
        return json.loads(body)

    def passages(self):
        return self.json("/api/passages")["passages"]

    def stop(self):
        """SIGTERM to the monitor, and the source ended; the monitor's exit status."""
        status = self.stop_monitor()
        self.source.stop()
        return status

    def stop_monitor(self):
        """SIGTERM to the monitor; its exit status."""
        status = None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        end_process_group(self.process)
        self.stderr.thread.join(timeout=10)
        # Closing a pipe that the reader thread still reads would wait for it.
        if not self.stderr.thread.is_alive():
            self.process.stderr.close()
        return status if status is not None else self.process.returncode


class StreamClient:
    """A raw socket that asks for /stream.mjpg; reads its parts on demand."""

    def __init__(self, gate, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", gate.port))
        auth = "".join("%s: %s\r\n" % item for item in gate.headers().items())
        self.sock.sendall(("GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % auth).encode())
        self.buffer = b""

    def read_until(self, marker):
        while marker not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the server closed the stream")
            self.buffer += data
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def read_exactly(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the server closed the stream")
            self.buffer += data
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def status(self):
        """The response's status and headers."""
        head = self.read_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        headers = dict(line.split(": ", 1) for line in head[1:])
        return int(head[0].split()[1]), headers

    def frame(self):
        """The next part's JPEG bytes."""
        self.read_until(b"--lprframe\r\n")
        part = dict(line.split(": ", 1) for line in self.read_until(b"\r\n\r\n").decode().split("\r\n"))
        jpeg = self.read_exactly(int(part["Content-Length"]))
        return part["Content-Type"], jpeg

    def close(self):
        self.sock.close()


def end_process_group(process):
    """Kills what is left of the process group that process leads."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_chromium(arguments, timeout=120):
    """(exit status, standard output) of headless Chromium run with
    arguments. The browser and every helper it started are ended when it
    returns or runs out of time (TimeoutExpired)."""
    process = subprocess.Popen([CHROMIUM] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
    finally:
        end_process_group(process)  # the browser leads its group
        process.wait()
        process.stdout.close()
    return process.returncode, output


def decode(jpeg):
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)


class WebPageTest(unittest.TestCase):
    """One monitor with a token, watched through its page and API."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_web_")
        cls.token = secrets.token_urlsafe(24)
        cls.gate = Gate(cls.root, "gate", token=cls.token)
        # Both vehicles pass before any test looks.
        if poll(lambda: {p["plate"] for p in cls.gate.passages()} >= {SITE_PLATE, OTHER_PLATE}, 300) is None:
            text = cls.gate.stderr.text()
            cls.gate.stop()
            raise AssertionError("no two passages:\n" + text)

    @classmethod
    def tearDownClass(cls):
        status = cls.gate.stop()
        log = cls.gate.stderr.text()
        shutil.rmtree(cls.root, ignore_errors=True)
        assert status == 0, log
        assert cls.token not in log, "the token reached the log"

    def figures(self):
        return self.gate.json("/api/status")

    def test_every_request_needs_the_token(self):
        # One character changed; a random token may itself start with "x".
        wrong = ("y" if self.token.startswith("x") else "x") + self.token[1:]
        paths = ["/", "/app.js", "/api/status", "/api/passages", "/api/passages/1/frame.jpg", "/stream.mjpg",
                 "/healthz", "/no-such-page"]
        for name, headers in [("none", {}), ("wrong bearer", {"Authorization": "Bearer " + wrong}),
                              ("other scheme", {"Authorization": "Basic " + self.token}),
                              ("wrong cookie", {"Cookie": "token=" + wrong}),
                              ("token as another cookie", {"Cookie": "session=" + self.token})]:
            for path in paths:
                with self.subTest(name, path=path):
                    status, response_headers, body = self.gate.get(path, headers=headers, limit=1 << 16)
                    self.assertEqual(status, 401)
                    self.assertIn("Bearer", response_headers["WWW-Authenticate"])
                    self.assertNotIn(self.token.encode(), body)
        for path in ["/", "/api/status", "/healthz"]:
            with self.subTest("bearer", path=path):
                self.assertEqual(self.gate.get(path)[0], 200)

        # /login sets the cookie that then lets a browser in; a wrong token sets none.
        status, headers, _ = self.gate.get("/login?token=" + wrong, headers={})
        self.assertEqual(status, 401)
        self.assertIsNone(headers["Set-Cookie"])
        connection = http.client.HTTPConnection("127.0.0.1", self.gate.port, timeout=30)
        connection.request("GET", "/login?token=" + self.token)
        response = connection.getresponse()
        response.read()
        connection.close()
        self.assertEqual(response.status, 303)
        cookie = response.getheader("Set-Cookie")
        self.assertRegex(cookie, r"^token=[^;]+;.*HttpOnly")
        status, _, body = self.gate.get("/api/status", headers={"Cookie": "lang=zh; " + cookie.split(";")[0]})
        self.assertEqual(status, 200)
        self.assertIn(b"frames_recognised", body)

    def test_binds_only_where_told(self):
        # 127.0.0.2 is loopback too, but not the address the monitor was given.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", self.gate.port), timeout=10).close()

    def test_status_figures_move_while_the_monitor_runs(self):
        first = self.figures()
        for key in ("frames_recognised", "frames_dropped", "lag_median_ms", "fps", "passages", "camera",
                    "seconds_since_frame", "stream_clients", "fps_recent", "lag_recent_ms"):
            self.assertIn(key, first)
        self.assertGreater(first["fps_recent"], 0)
        # A stall of a loaded machine may leave it "reconnecting" for a moment.
        self.assertIsNotNone(poll(lambda: self.figures()["camera"] == "connected", 60))
        self.assertEqual(first["site_vehicles"], [{"plate": SITE_PLATE, "description": DESCRIPTION}])
        self.assertEqual(first["other_vehicles"], [OTHER_PLATE])
        self.assertEqual(first["passages"], 2)
        self.assertEqual((first["journal_error"], first["journal_failing"]), ("", ""))
        self.assertIsNotNone(poll(lambda: self.figures()["frames_recognised"] > first["frames_recognised"], 60))

    def test_passages_and_their_photographs(self):
        passages = self.gate.passages()
        self.assertEqual([(p["plate"], p["site"], p["description"]) for p in passages],
                         [(SITE_PLATE, True, DESCRIPTION), (OTHER_PLATE, False, "")])
        first, second = passages[0]["id"], passages[1]["id"]
        self.assertEqual(self.gate.json("/api/passages?since=%d" % first)["passages"], passages[1:])
        self.assertEqual(self.gate.json("/api/passages?since=%d" % second)["passages"], [])
        self.assertEqual(self.gate.json("/api/passages?limit=1")["passages"], passages[1:])
        self.assertEqual(self.gate.json("/api/passages?since=0&limit=1")["passages"], passages[:1])
        for query in ("since=-1", "since=abc", "limit=0", "limit=100000", "limit=", "since=1e3"):
            with self.subTest(query=query):
                status, _, body = self.gate.get("/api/passages?" + query)
                self.assertEqual(status, 400)
                self.assertIn("error", json.loads(body))

        for passage in passages:
            status, headers, jpeg = self.gate.get("/api/passages/%d/frame.jpg" % passage["id"])
            self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
            self.assertEqual(decode(jpeg).shape[:2], FRAME_SIZE)
            status, headers, jpeg = self.gate.get("/api/passages/%d/plate.jpg" % passage["id"])
            self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
            plate = decode(jpeg)
            self.assertLess(plate.shape[0], plate.shape[1])
            # The same bytes as the photograph the journal names.
            with open(os.path.join(self.gate.run, passage["plate_photo"]), "rb") as f:
                self.assertEqual(f.read(), jpeg)

        # Photographs only by passage id: nothing else is read from a path.
        for path in ["/api/passages/%d/frame.jpg" % (second + 1000), "/api/passages/%d/other.jpg" % first,
                     "/api/passages/%d/../../whitelist.csv" % first, "/api/passages/x/frame.jpg", "/snapshots/",
                     "/model/", "/whitelist.csv", "/api/", "/%2e%2e/whitelist.csv"]:
            with self.subTest(path=path):
                status, _, body = self.gate.get(path)
                self.assertEqual(status, 404)
                self.assertNotIn(DESCRIPTION.encode(), body)

    def test_stream_parts_are_jpeg_frames(self):
        client = StreamClient(self.gate)
        try:
            status, headers = client.status()
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "multipart/x-mixed-replace; boundary=lprframe")
            for _ in range(5):
                content_type, jpeg = client.frame()
                self.assertEqual(content_type, "image/jpeg")
                frame = decode(jpeg)
                self.assertEqual(frame.shape[:2], FRAME_SIZE)
                # The annotated frame: the captions are drawn in cyan.
                self.assertGreater((np.abs(frame.astype(int) - CYAN).sum(axis=2) < 90).sum(), 40)
        finally:
            client.close()

    def test_ninth_stream_client_gets_503(self):
        clients = []
        try:
            for _ in range(8):
                clients.append(StreamClient(self.gate))
                self.assertEqual(clients[-1].status()[0], 200)
                clients[-1].frame()
            ninth = StreamClient(self.gate)
            status, headers = ninth.status()
            ninth.close()
            self.assertEqual(status, 503)
            self.assertIn("Retry-After", headers)
            # The API still answers while eight clients watch.
            self.assertEqual(self.figures()["stream_clients"], 8)
            # A client that leaves frees its place (noticed at its next frame).
            clients.pop().close()

            def another_gets_in():
                client = StreamClient(self.gate)
                if client.status()[0] == 200:
                    clients.append(client)
                    return True
                client.close()
                return False
            self.assertTrue(poll(another_gets_in, 60, interval=0.5))
        finally:
            for client in clients:
                client.close()
        self.assertIsNotNone(poll(lambda: self.figures()["stream_clients"] == 0, 60))

    def test_client_that_never_reads_costs_the_monitor_nothing(self):
        # A small receive buffer fills at once; the server's write then waits
        # until its timeout and drops the client.
        stuck = StreamClient(self.gate, receive_buffer=4096)
        reader = StreamClient(self.gate)
        try:
            self.assertEqual(reader.status()[0], 200)
            before = self.figures()["frames_recognised"]
            for _ in range(10):
                decode(reader.frame()[1])
            self.assertIsNotNone(poll(lambda: self.figures()["frames_recognised"] > before + 50, 120))
            # The stuck client is dropped; the reader is not.
            self.assertIsNotNone(poll(lambda: self.figures()["stream_clients"] == 1, 120))
            self.assertEqual(decode(reader.frame()[1]).shape[:2], FRAME_SIZE)
        finally:
            stuck.close()
            reader.close()

    def test_page_in_chromium(self):
        profile = tempfile.mkdtemp(prefix="chromium_", dir=self.root)
        shot = ARGS.screenshot or os.path.join(self.root, "page.png")
        common = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + profile, "--window-size=1280,900", "--virtual-time-budget=8000"]
        # /login sets the cookie and leads to the page.
        url = self.gate.base + "/login?token=" + self.token

        def page_is_complete():
            dom = run_chromium(common + ["--dump-dom", url])[1]
            complete = 'data-live="yes"' in dom and dom.count('<li class="') >= 2
            return dom if complete and '<span id="camera" class="badge" data-state="connected">' in dom else None
        dom = poll(page_is_complete, 180, interval=1)
        self.assertIsNotNone(dom, "the page never showed the live picture, the passages and the camera connected")
        self.assertIn('id="journal">written<', dom)
        passages = re.findall(r'<li class="(site|other)" data-id="\d+">.*?<span class="plate">([^<]+)</span>', dom)
        self.assertEqual(passages, [("other", OTHER_PLATE), ("site", SITE_PLATE)])

        self.assertEqual(run_chromium(common + ["--screenshot=" + shot, url])[0], 0)
        picture = cv2.imread(shot)
        self.assertEqual(picture.shape[:2], (900, 1280))
        cyan = np.abs(picture.astype(int) - CYAN).sum(axis=2) < 90
        # The live picture (above) shows the overlay's captions, and so do
        # the passages' photographs (below it).
        self.assertGreater(cyan[:360, :].sum(), 500)
        self.assertGreater(cyan[360:, :].sum(), 200)


class PageFollowsTheMonitorTest(unittest.TestCase):
    """A page left open: it says when the monitor stops answering, and its
    live picture comes back after the monitor restarts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lpr_web_page_")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_hung_and_restarted_monitor(self):
        # A fixed port, so that the restarted monitor is where the page looks.
        gate = Gate(self.root, "gate", http="127.0.0.1:%d" % live.free_port())
        page = None
        try:
            page = BrowserPage(gate.base + "/", self.root)
            badge = "document.getElementById('camera').textContent"
            self.assertIsNotNone(poll(lambda: page.evaluate("document.body.dataset.live") == "yes", 120))
            self.assertIsNotNone(poll(lambda: page.evaluate(badge) == "camera: connected", 60))

            # Stopped, the monitor still accepts connections (the kernel
            # does) but answers nothing.
            os.kill(gate.process.pid, signal.SIGSTOP)
            try:
                self.assertIsNotNone(poll(lambda: page.evaluate(badge) == "monitor unreachable", 60),
                                     "the page went on showing the hung monitor as connected")
            finally:
                os.kill(gate.process.pid, signal.SIGCONT)
            self.assertIsNotNone(poll(lambda: page.evaluate(badge) == "camera: connected", 60))

            # The restarted monitor finds no source (ffmpeg served one
            # connection), but the page shows its state and its picture.
            self.assertEqual(gate.restart_monitor(), 0)
            self.assertIsNotNone(poll(lambda: gate.json("/api/status")["stream_clients"] >= 1, 60),
                                 "the page did not open the restarted monitor's live picture")
            self.assertIsNotNone(poll(lambda: page.evaluate(badge).startswith("camera: "), 60))
        finally:
            if page is not None:
                page.close()
            self.assertEqual(gate.stop(), 0, gate.stderr.text())


class HealthTest(unittest.TestCase):
    """/healthz follows the source; the server's start-up errors."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lpr_web_health_")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_health_fails_when_the_source_is_lost(self):
        gate = Gate(self.root, "gate")
        try:
            self.assertIsNotNone(poll(lambda: gate.get("/healthz")[0] == 200, 120), gate.stderr.text())
            self.assertEqual(gate.get("/api/status")[0], 200)  # no token set: open
            gate.source.stop()
            self.assertIsNotNone(poll(lambda: gate.json("/api/status")["camera"] == "reconnecting", 60))
            self.assertIsNotNone(poll(lambda: gate.get("/healthz")[0] == 503, 90))
            self.assertRegex(gate.get("/healthz")[2].decode(), r"^no frame for \d+\.\d s$")
            self.assertGreater(gate.json("/api/status")["seconds_since_frame"], 10)

            # Viewers who leave while no frame comes free their places all the
            # same (page reloads while the camera is away).
            for _ in range(8):
                client = StreamClient(gate)
                self.assertEqual(client.status()[0], 200)
                client.close()
            self.assertIsNotNone(poll(lambda: gate.json("/api/status")["stream_clients"] == 0, 30))
            client = StreamClient(gate)
            try:
                self.assertEqual(client.status()[0], 200)
            finally:
                client.close()
        finally:
            self.assertEqual(gate.stop(), 0, gate.stderr.text())

    def test_bad_address_or_busy_port_ends_the_monitor(self):
        run = e2e.make_run_directory(self.root, "run")
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        try:
            for value, message in [("localhost", "LPR_HTTP must be ADDRESS:PORT"),
                                   ("gate.example:8080", "LPR_HTTP must be ADDRESS:PORT"),
                                   ("127.0.0.1:70000", "no valid port"),
                                   ("127.0.0.1:%d" % busy.getsockname()[1], "LPR_HTTP: cannot listen on")]:
                with self.subTest(value=value):
                    env = e2e.headless_environment(LPR_VIDEO="missing.avi", LPR_HTTP=value, LPR_OUTPUT="/dev/null")
                    result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True,
                                            timeout=120)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(message, result.stderr)
            env = e2e.headless_environment(LPR_VIDEO="missing.avi", LPR_HTTP="127.0.0.1:0",
                                           LPR_HTTP_TOKEN_FILE="no-such-token", LPR_OUTPUT="/dev/null")
            result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot read LPR_HTTP_TOKEN_FILE no-such-token", result.stderr)
        finally:
            busy.close()


def main():
    global ARGS
    parser_args, rest = monitor_cli.parse_arguments()
    ARGS = parser_args
    screenshot = None
    if "--screenshot" in rest:
        at = rest.index("--screenshot")
        screenshot = os.path.abspath(rest[at + 1])
        del rest[at:at + 2]
    ARGS.screenshot = screenshot
    e2e.ARGS = live.ARGS = ARGS
    monitor_cli.run_unittest(rest)


if __name__ == "__main__":
    main()
