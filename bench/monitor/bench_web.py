#!/usr/bin/python3
"""The web page's costs over a long live run: stuck clients and passage delay.

Serves the bundled gate recording in a loop over the loopback with Debian's
ffmpeg (MJPG copied into Matroska over TCP, paced at 25 frames/s) to the
headless monitor with the trained models and LPR_HTTP on a free port. For
--minutes minutes:
- one client reads /stream.mjpg all the time; every 10 s a new client
  connects to it and never reads (the server drops each after its write
  timeout, so at most a few are held at once);
- resident memory of the monitor is sampled every minute;
- each passage's event line (LPR_EVENTS, a FIFO read as it is written) is
  timed against its first appearance in /api/passages, polled every 50 ms;
  the page polls that every 250 ms, so it shows a passage at most that much
  later.

Run: /usr/bin/python3 bench/monitor/bench_web.py [--monitor PATH] [--models DIR]
     [--video PATH] [--minutes M] [--write-doc]
--write-doc replaces the "## Web page" section of docs/performance.md.
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_monitor import (gate_recording, memory_kib, models_description, monitor_arguments,  # noqa: E402
                           run_directory, watch_stream, write_doc)

SECTION = "## Web page"
STUCK_EVERY_S = 10
PAGE_POLL_S = 0.25


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stuck_client(port):
    """A client that asks for the stream and never reads; the socket, kept open."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    return sock


def main():
    parser = monitor_arguments(__doc__)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--write-doc", action="store_true")
    args = parser.parse_args()
    args.monitor = os.path.abspath(args.monitor)

    work = tempfile.mkdtemp(prefix="bench_web_")
    processes = []
    try:
        video = gate_recording(work, args.video)
        run_dir = run_directory(work, args.models)
        stream_port = free_port()
        processes.append(subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", video, "-c", "copy",
             "-f", "matroska", "tcp://127.0.0.1:%d?listen=1" % stream_port], stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))  # a broken pipe when the monitor stops
        os.mkfifo(os.path.join(run_dir, "events.fifo"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_") and k != "DISPLAY"}
        env.update(LPR_HEADLESS="1", LPR_VIDEO="tcp://127.0.0.1:%d" % stream_port, LPR_OUTPUT="/dev/null",
                   LPR_REPORT="report.json", LPR_EVENTS="events.fifo", LPR_HTTP="127.0.0.1:0",
                   LPR_REPEAT_S="5")
        monitor = subprocess.Popen([args.monitor], cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        processes.insert(0, monitor)

        events = []  # (arrival, plate)
        appeared = {}  # passage id -> (arrival, plate)
        base = [None]
        errors = []

        def read_errors():
            for line in monitor.stderr:
                found = re.match(r"lpr_monitor: web page at (http://\S+/)", line)
                if found:
                    base[0] = found.group(1)
                errors.append(line)

        def read_events():
            with open(os.path.join(run_dir, "events.fifo"), encoding="utf-8") as fifo:
                for line in fifo:
                    events.append((time.monotonic(), json.loads(line)["plate"]))

        threading.Thread(target=read_errors, daemon=True).start()
        threading.Thread(target=read_events, daemon=True).start()
        deadline = time.monotonic() + 120
        while base[0] is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if base[0] is None:
            sys.exit("bench_web: the monitor named no web page:\n" + "".join(errors))
        port = int(base[0].rsplit(":", 1)[1].strip("/"))
        end = time.monotonic() + 60 * args.minutes

        def poll_passages():
            last = 0
            while time.monotonic() < end:
                try:
                    with urllib.request.urlopen(base[0] + "api/passages?since=%d" % last, timeout=10) as r:
                        for passage in json.load(r)["passages"]:
                            appeared[passage["id"]] = (time.monotonic(), passage["plate"])
                            last = passage["id"]
                except OSError:
                    pass
                time.sleep(0.05)

        received = [0]
        threading.Thread(target=watch_stream, args=(base[0] + "stream.mjpg", received), daemon=True).start()
        threading.Thread(target=poll_passages, daemon=True).start()

        samples = []  # (minute, RSS KiB)
        stuck = []
        start = time.monotonic()
        next_sample = start
        next_stuck = start
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_stuck:
                stuck.append(stuck_client(port))
                next_stuck += STUCK_EVERY_S
            if now >= next_sample:
                samples.append(((now - start) / 60.0, memory_kib(monitor.pid, "VmRSS")))
                next_sample += 60
            time.sleep(0.2)
        samples.append(((time.monotonic() - start) / 60.0, memory_kib(monitor.pid, "VmRSS")))
        with urllib.request.urlopen(base[0] + "api/status", timeout=10) as r:
            status = json.load(r)
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(timeout=120)
        for sock in stuck:
            sock.close()
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)

    # Each event matched with the passage of the same plate that appeared nearest after it.
    delays = []
    for arrival, plate in events:
        later = [t - arrival for t, p in appeared.values() if p == plate and t >= arrival - 5]
        if later:
            delays.append(min(later, key=abs))
    rss = [kib for _, kib in samples if kib]
    lines = [
        SECTION,
        "",
        "Measured %s by `bench/monitor/bench_web.py`: the bundled recording looped as a 25 frames/s live stream, "
        "models %s, %.0f minutes, load average %.1f on 2 cores at the end."
        % (datetime.date.today().isoformat(), models_description(args.models), args.minutes, os.getloadavg()[0]),
        "",
        "| measure | value |",
        "|---|---|",
        "| frames recognised, frames/s | %d, %.1f |" % (status["frames_recognised"], status["fps"]),
        "| stream frames read by the one reading client | %d |" % received[0],
        "| clients that connected and never read | %d (one every %d s) |" % (len(stuck), STUCK_EVERY_S),
        "| resident memory each minute | %s MiB |" % ", ".join("%.0f" % (kib / 1024.0) for kib in rss),
        "| growth from the first minute to the last | %+.1f MiB |" % ((rss[-1] - rss[min(1, len(rss) - 1)]) / 1024.0),
        "| passages (event lines) | %d |" % len(events),
        "| event line to /api/passages, median and largest | %s |"
        % ("%.0f ms, %.0f ms" % (1000 * statistics.median(delays), 1000 * max(delays)) if delays else "none"),
        "| the page's own polling adds at most | %.0f ms |" % (1000 * PAGE_POLL_S),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    if args.write_doc:
        write_doc(text, SECTION)


if __name__ == "__main__":
    main()
