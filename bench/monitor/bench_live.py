#!/usr/bin/python3
"""lpr_monitor on a live 25 frames/s stream: lag, drops and reconnection.

Serves the bundled gate recording over the loopback with Debian's ffmpeg
(H.264 in MPEG-TS over TCP, paced with -re), looped for several minutes, to
the headless monitor with the trained models. Then stops the server for a
while (a network loss) and starts it again. Measures:
- frames decoded, recognised and dropped, and the lag from a frame's
  arrival to the end of its recognition (median, 95th percentile) against
  the median recognition time, from the monitor's report;
- the lag over time, from the monitor's progress lines (median of the last
  25 frames), first minute against last minute: a backlog would grow it;
- the time from the server's return to the monitor's "reconnected" line.

Run: /usr/bin/python3 bench/monitor/bench_live.py [--monitor PATH]
     [--models DIR] [--video PATH] [--minutes M] [--drop SECONDS] [--write-doc]
--write-doc replaces the "## Live stream" section of docs/performance.md.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_monitor import (gate_recording, models_description, monitor_arguments, run_directory,  # noqa: E402
                           write_doc)

SECTION = "## Live stream"
RECORDING_SECONDS = 447 / 25.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(video, port, loops):
    return subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", str(loops),
                             "-i", video, "-an", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                             "-g", "25", "-f", "mpegts", "tcp://127.0.0.1:%d?listen=1" % port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = monitor_arguments(__doc__)
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--drop", type=float, default=10.0, help="seconds without a server")
    parser.add_argument("--write-doc", action="store_true")
    args = parser.parse_args()
    if not os.access(args.monitor, os.X_OK):
        sys.exit("bench_live: no lpr_monitor at %s (build it first)" % args.monitor)

    work = tempfile.mkdtemp(prefix="bench_live_")
    server = monitor = None
    try:
        video = gate_recording(work, args.video)
        run_dir = run_directory(work, args.models)

        port = free_port()
        loops = max(0, int(args.minutes * 60 / RECORDING_SECONDS + 0.5) - 1)
        server = serve(os.path.abspath(video), port, loops)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_")}
        env.update(LPR_HEADLESS="1", LPR_VIDEO="tcp://127.0.0.1:%d" % port, LPR_REPORT="report.json",
                   LPR_OUTPUT="/dev/null")
        monitor = subprocess.Popen([os.path.abspath(args.monitor)], cwd=run_dir, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        lines = []  # (time, line)

        def follow():
            for line in monitor.stderr:
                lines.append((time.monotonic(), line.rstrip("\n")))

        reader = threading.Thread(target=follow)
        reader.start()
        # The monitor says "reading" once the stream is open; one that ends
        # or never gets there stops the bench with what it said.
        deadline = time.monotonic() + 120
        while not any("reading" in line for _, line in lines):
            if monitor.poll() is not None or time.monotonic() > deadline:
                reader.join(timeout=5)
                sys.exit("bench_live: the monitor did not start reading the stream:\n"
                         + "\n".join(line for _, line in lines[-20:]))
            time.sleep(0.1)
        start = next(t for t, line in lines if "reading" in line)
        server.wait()
        stream_end = time.monotonic()
        time.sleep(args.drop)
        back = time.monotonic()
        server = serve(os.path.abspath(video), port, 0)
        reconnected = None
        while reconnected is None and time.monotonic() < back + 60:
            reconnected = next((t for t, line in lines if t > back and "reconnected to" in line), None)
            time.sleep(0.05)
        time.sleep(5)
        monitor.send_signal(signal.SIGTERM)
        monitor.wait()
        reader.join()
        server.terminate()
        server.wait()
        with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
    finally:
        for process in (monitor, server):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)

    progress = [(t - start, float(m.group(1))) for t, line in lines
                for m in [re.search(r"lag (\d+) ms", line)] if m and t <= stream_end]
    first = [lag for t, lag in progress if t <= 60]
    last = [lag for t, lag in progress if t >= stream_end - start - 60]
    load = os.getloadavg()[0]
    ratio = report["lag_median_ms"] / report["recognition_median_ms"] if report["recognition_median_ms"] else 0
    text = "\n".join([
        SECTION,
        "",
        "Measured %s by `bench/monitor/bench_live.py`: the bundled recording served by ffmpeg as a 25 frames/s "
        "H.264 stream over TCP on the loopback, looped for %.1f minutes, then stopped for %.0f s and served "
        "again; models %s, load average %.1f on 2 cores while measuring."
        % (datetime.date.today().isoformat(), (stream_end - start) / 60, args.drop,
           models_description(args.models), load),
        "",
        "| measure | value |",
        "|---|---|",
        "| frames decoded / recognised / dropped | %d / %d / %d |"
        % (report["frames_decoded"], report["frames_recognised"], report["frames_dropped"]),
        "| recognition, median per frame | %.0f ms |" % report["recognition_median_ms"],
        "| lag (arrival to end of recognition), median / 95th percentile | %.0f / %.0f ms |"
        % (report["lag_median_ms"], report["lag_p95_ms"]),
        "| median lag / median recognition (goal: below 2) | %.2f |" % ratio,
        "| lag in the first minute / in the last minute (median of the progress lines) | %.0f / %.0f ms |"
        % (statistics.median(first) if first else 0, statistics.median(last) if last else 0),
        "| reconnected after the server's return (goal: within 5 s) | %s |"
        % ("%.1f s" % (reconnected - back) if reconnected else "not within 60 s"),
        "",
        "Confirmed: site vehicles %s; other vehicles %s."
        % (", ".join(v["plate"] for v in report["site_vehicles"]) or "none",
           ", ".join(report["other_vehicles"]) or "none"),
        "",
        "The reader keeps only the newest frame, so the lag stays near one "
        "recognition (a frame waits at most for the one in hand) however long "
        "the stream runs; the frames recognition has no time for are dropped.",
        "",
    ])
    print(text)
    if args.write_doc:
        write_doc(text, SECTION)


if __name__ == "__main__":
    main()
