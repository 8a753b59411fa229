#!/usr/bin/python3
"""Throughput and memory of lpr_monitor on the bundled gate recording.

Measures, on one recording:
- the decode-only rate: frames per second of cv2.VideoCapture reading the
  file, the floor under the monitor's per-frame time;
- the monitor's rate: frames per second of the whole headless monitor
  (decode, recognition, tracking, overlay, writing the annotated video),
  from its report;
- memory over a long run: the recording replayed several times back to back
  in one run; resident memory sampled at the end of every replay, and the
  peak;
- the cost of the web page: the monitor's rate with its HTTP server on and
  --stream-clients clients reading /stream.mjpg all the time, against the
  rate without the server, in alternating passes (--web-rounds of each);
- with --journal-cost N instead: what the passage journal and its
  photographs cost, as CPU time per frame of N runs without a journal
  (LPR_DB empty) and N runs with one, taking turns.

Run: /usr/bin/python3 bench/monitor/bench_monitor.py [--monitor PATH]
     [--models DIR] [--video PATH] [--replays N] [--stream-clients N]
     [--web-rounds N] [--write-doc] [--journal-cost N]
--write-doc replaces the "## Gate monitor" section of docs/performance.md.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import cv2

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
SECTION = "## Gate monitor"


def decode_rate(path):
    capture = cv2.VideoCapture(path)
    if not capture.isOpened():
        sys.exit("bench_monitor: cannot open %s" % path)
    frames, start = 0, time.perf_counter()
    while capture.read()[0]:
        frames += 1
    seconds = time.perf_counter() - start
    width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
    height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
    return frames, frames / seconds, (width, height)


def replayed(path, replays, out):
    """The recording written replays times in a row into out."""
    writer = None
    for _ in range(replays):
        capture = cv2.VideoCapture(path)
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            if writer is None:
                height, width = frame.shape[:2]
                writer = cv2.VideoWriter(out, cv2.VideoWriter_fourcc(*"MJPG"),
                                         capture.get(cv2.CAP_PROP_FPS) or 25.0, (width, height))
            writer.write(frame)
    writer.release()


def memory_kib(pid, field):
    """VmRSS (resident now) or VmHWM (resident peak) of a running process."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def watch_stream(url, received):
    """Reads the MJPEG stream at url as fast as it comes until it ends; counts its parts in received[0]."""
    try:
        with urllib.request.urlopen(url, timeout=60) as stream:
            while True:
                data = stream.read(65536)
                if not data:
                    return
                received[0] += data.count(b"--lprframe\r\n")
    except OSError:
        pass


def run_monitor(monitor, run_dir, video, frames_per_replay, stream_clients=0, **extra):
    """Runs the monitor headless; returns its report (with its CPU time), RSS per replay and peak RSS.
    extra: more LPR_* variables. With stream_clients, the web page is on and that many clients read
    its stream from the start; the report then holds the frames each client received."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_")}
    env.update(LPR_HEADLESS="1", LPR_VIDEO=video, LPR_REPORT="report.json", LPR_OUTPUT="annotated.avi", **extra)
    if stream_clients:
        env.update(LPR_HTTP="127.0.0.1:0")
    process = subprocess.Popen([monitor], cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    samples = []  # (frame, RSS in KiB) at every progress line
    peak = [0]    # VmHWM: ru_maxrss would count the parent's pages from before exec
    errors = []
    clients = []  # (thread, [parts received])

    def follow_progress():
        for line in process.stderr:
            match = re.match(r"lpr_monitor: frame (\d+),", line)
            web = re.match(r"lpr_monitor: web page at (http://\S+/)", line)
            if match:
                samples.append((int(match.group(1)), memory_kib(process.pid, "VmRSS")))
                peak[0] = max(peak[0], memory_kib(process.pid, "VmHWM") or 0)
            elif web:
                for _ in range(stream_clients):
                    received = [0]
                    thread = threading.Thread(target=watch_stream, args=(web.group(1) + "stream.mjpg", received))
                    thread.start()
                    clients.append((thread, received))
            else:
                errors.append(line)

    reader = threading.Thread(target=follow_progress)
    reader.start()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    for thread, _ in clients:
        thread.join()
    if process.returncode != 0:
        sys.exit("bench_monitor: lpr_monitor failed (%d):\n%s" % (process.returncode, "".join(errors)))
    with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as f:
        report = json.load(f)
    per_replay = []
    for end in range(frames_per_replay, report["frames"] + 1, frames_per_replay):
        before = [rss for frame, rss in samples if frame <= end and rss is not None]
        if before:
            per_replay.append(before[-1])
    report["cpu_seconds"] = usage.ru_utime + usage.ru_stime
    report["stream_frames"] = [received[0] for _, received in clients]
    return report, per_replay, peak[0]


def models_description(models):
    try:
        log = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h %cs", "--", models],
                             capture_output=True, text=True).stdout.strip()
    except OSError:
        log = ""
    return "`%s`%s" % (os.path.relpath(models, REPO), " (last changed in %s)" % log if log else "")


def monitor_arguments(doc):
    """A parser with --monitor, --models and --video."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--monitor", default=os.path.join(REPO, "build", "monitor", "lpr_monitor"))
    parser.add_argument("--models", default=os.path.join(REPO, "model"))
    parser.add_argument("--video", help="the recording (default: built with demo/make_gate_video.py)")
    return parser


def gate_recording(work, video=None):
    """video, or the bundled recording built in work."""
    if video:
        return os.path.abspath(video)
    video = os.path.join(work, "gate.avi")
    subprocess.run([sys.executable, os.path.join(REPO, "demo", "make_gate_video.py"), video],
                   check=True, stdout=subprocess.DEVNULL)
    return video


def run_directory(work, models):
    """A working directory for the monitor in work: models, font, demo whitelist."""
    run_dir = os.path.join(work, "run")
    os.makedirs(run_dir)
    os.symlink(os.path.abspath(models), os.path.join(run_dir, "model"))
    os.symlink(FONT, os.path.join(run_dir, "simhei.ttf"))
    shutil.copy(os.path.join(REPO, "demo", "whitelist.csv"), run_dir)
    return run_dir


def write_doc(text, section=SECTION):
    """Replaces (or appends) the section of docs/performance.md that text
    starts, up to the next heading of any level: its subsections are other
    benchmarks' figures."""
    path = os.path.join(REPO, "docs", "performance.md")
    with open(path, encoding="utf-8") as f:
        doc = f.read()
    start = doc.find(section + "\n")
    if start < 0:
        doc = doc.rstrip("\n") + "\n\n" + text
    else:
        following = doc.find("\n#", start + len(section))
        doc = doc[:start] + text + (doc[following + 1:] if following >= 0 else "")
    with open(path, "w", encoding="utf-8") as f:
        f.write(doc)


def journal_cost(monitor, run_dir, video, frames, rounds):
    """CPU milliseconds per frame without and with the journal, rounds runs each taking turns."""
    cost = {"without": [], "with": []}
    passages = 0
    for _ in range(rounds):
        for name, extra in (("without", {"LPR_DB": ""}), ("with", {})):
            # Each run with a new journal, as the first run of a site.
            shutil.rmtree(os.path.join(run_dir, "snapshots"), ignore_errors=True)
            for old in ("events.sqlite", "events.sqlite-wal", "events.sqlite-shm"):
                if os.path.exists(os.path.join(run_dir, old)):
                    os.remove(os.path.join(run_dir, old))
            report, _, _ = run_monitor(monitor, run_dir, video, frames, **extra)
            cost[name].append(1000.0 * report["cpu_seconds"] / report["frames"])
            passages = report["passages"]
            print("%s the journal: %.1f ms per frame" % (name, cost[name][-1]), file=sys.stderr, flush=True)
    median = {name: sorted(values)[len(values) // 2] for name, values in cost.items()}
    load = os.getloadavg()[0]
    print("| journal | CPU per frame, median of %d runs (each run) |" % rounds)
    print("|---|---|")
    for name in ("without", "with"):
        print("| %s | %.1f ms (%s) |" % (name, median[name], ", ".join("%.1f" % v for v in cost[name])))
    print("\nThe journal and photographs add %+.1f %% per frame (%d passages in %d frames); load average %.1f."
          % (100.0 * (median["with"] / median["without"] - 1), passages, frames, load))


def web_rows(without_web, with_web, stream_clients):
    """The web page's cost: alternating passes without and with clients on
    /stream.mjpg (none when --web-rounds is 0)."""
    if not without_web:
        return []
    off = statistics.median(r["fps"] for r in without_web)
    on = statistics.median(r["fps"] for r in with_web)
    return [
        "| whole monitor, web page off (median of %d passes) | %.2f frames/s (%s) |"
        % (len(without_web), off, ", ".join("%.2f" % r["fps"] for r in without_web)),
        "| whole monitor, %d clients on /stream.mjpg (median of %d passes) | %.2f frames/s (%s); %+.1f %% |"
        % (stream_clients, len(with_web), on, ", ".join("%.2f" % r["fps"] for r in with_web),
           100.0 * (on / off - 1.0)),
        "| stream frames each client received, per pass | %s |"
        % "; ".join(", ".join(str(n) for n in r["stream_frames"]) for r in with_web),
    ]


def main():
    parser = monitor_arguments(__doc__)
    parser.add_argument("--replays", type=int, default=4)
    parser.add_argument("--stream-clients", type=int, default=4)
    parser.add_argument("--web-rounds", type=int, default=2)
    parser.add_argument("--write-doc", action="store_true")
    parser.add_argument("--journal-cost", type=int, metavar="N", help="only the journal's cost, N runs each way")
    args = parser.parse_args()
    args.monitor = os.path.abspath(args.monitor)
    if not os.access(args.monitor, os.X_OK):
        sys.exit("bench_monitor: no lpr_monitor at %s (build it first)" % args.monitor)
    if args.journal_cost:
        work = tempfile.mkdtemp(prefix="bench_monitor_")
        try:
            video = gate_recording(work, args.video)
            frames, _, _ = decode_rate(video)
            journal_cost(args.monitor, run_directory(work, args.models), os.path.abspath(video), frames,
                         args.journal_cost)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return

    work = tempfile.mkdtemp(prefix="bench_monitor_")
    try:
        video = gate_recording(work, args.video)
        frames, decode_fps, size = decode_rate(video)
        run_dir = run_directory(work, args.models)

        once, _, _ = run_monitor(args.monitor, run_dir, os.path.abspath(video), frames)
        long_video = os.path.join(work, "replayed.avi")
        replayed(video, args.replays, long_video)
        long_report, per_replay, peak_kib = run_monitor(args.monitor, run_dir, long_video, frames)
        without_web, with_web = [], []
        for _ in range(args.web_rounds):
            without_web.append(run_monitor(args.monitor, run_dir, os.path.abspath(video), frames)[0])
            with_web.append(run_monitor(args.monitor, run_dir, os.path.abspath(video), frames,
                                        stream_clients=args.stream_clients)[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    load = os.getloadavg()[0]
    replays = "%d replay%s" % (args.replays, "" if args.replays == 1 else "s")
    lines = [
        SECTION,
        "",
        "Measured %s by `bench/monitor/bench_monitor.py` on the bundled recording "
        "(%d frames, %d x %d, MJPG), models %s, load average %.1f on 2 cores while measuring."
        % (datetime.date.today().isoformat(), frames, size[0], size[1], models_description(args.models), load),
        "",
        "| measure | value |",
        "|---|---|",
        "| decode only (cv2.VideoCapture) | %.0f frames/s |" % decode_fps,
        "| whole monitor, headless, one pass | %.1f frames/s (%.1f s for %d frames) |"
        % (once["fps"], once["seconds"], once["frames"]),
        "| whole monitor, %s in one run | %.1f frames/s (%d frames) |"
        % (replays, long_report["fps"], long_report["frames"]),
        "| CPU time of the monitor per frame (both threads, start-up included) | %.1f ms |"
        % (1000.0 * long_report["cpu_seconds"] / long_report["frames"]),
        "| real-time goal | 25 frames/s at 1280 x 720 |",
        "| peak resident memory, %s (VmHWM at the last progress line) | %.0f MiB |"
        % (replays, peak_kib / 1024.0),
        "| resident memory at the end of each replay | %s MiB |"
        % ", ".join("%.0f" % (kib / 1024.0) for kib in per_replay),
    ] + web_rows(without_web, with_web, args.stream_clients) + [
        "",
        "Confirmed in one pass: site vehicles %s; other vehicles %s."
        % (", ".join(v["plate"] for v in once["site_vehicles"]) or "none",
           ", ".join(once["other_vehicles"]) or "none"),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    if args.write_doc:
        write_doc(text)


if __name__ == "__main__":
    main()
