#!/usr/bin/python3
"""Passages over MQTT through a broker outage, on a live stream.

Serves the bundled gate recording looped as a 25 frames/s live stream (as
bench_live.py does) to the headless monitor with the trained models and a
5 s repeat window, so that every loop gives a passage per car. A mosquitto
broker of its own on the loopback takes the passages; mosquitto_sub reads
them. The broker is stopped for a while in the middle of the run and
started again. Measures: passages in the journal, messages received,
repeats, whether every id arrived and in order, and the report's counts.

Run: /usr/bin/python3 bench/monitor/bench_mqtt.py [--monitor PATH]
     [--models DIR] [--video PATH] [--minutes M] [--outage-at S] [--outage S]
"""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_live import RECORDING_SECONDS, free_port, serve  # noqa: E402
from bench_monitor import gate_recording, monitor_arguments, run_directory  # noqa: E402

TOPIC = "lpr/bench/passages"


def start_broker(folder, port):
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
                % (pwd.getpwuid(os.getuid()).pw_name, port, folder))
    return subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_lines(stream, into):
    for line in stream:
        into.append(line.rstrip("\n"))


def main():
    parser = monitor_arguments(__doc__)
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--outage-at", type=float, default=60.0, help="seconds into the run")
    parser.add_argument("--outage", type=float, default=30.0, help="seconds without a broker")
    args = parser.parse_args()
    if not os.access(args.monitor, os.X_OK):
        sys.exit("bench_mqtt: no lpr_monitor at %s (build it first)" % args.monitor)

    work = tempfile.mkdtemp(prefix="bench_mqtt_")
    processes = []
    try:
        video = gate_recording(work, args.video)
        run_dir = run_directory(work, args.models)
        broker_port, stream_port = free_port(), free_port()
        broker = start_broker(work, broker_port)
        processes.append(broker)
        time.sleep(1)
        received = []
        subscriber = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port),
                                       "-t", TOPIC, "-q", "1", "-c", "-i", "bench-subscriber"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(subscriber)
        threading.Thread(target=read_lines, args=(subscriber.stdout, received), daemon=True).start()
        time.sleep(1)
        loops = max(1, int(args.minutes * 60 / RECORDING_SECONDS))
        server = serve(video, stream_port, loops - 1)
        processes.append(server)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LPR_")}
        env.update(LPR_HEADLESS="1", LPR_VIDEO="tcp://127.0.0.1:%d" % stream_port, LPR_REPORT="report.json",
                   LPR_OUTPUT="/dev/null", LPR_REPEAT_S="5", LPR_GATE="bench",
                   LPR_MQTT="mqtt://127.0.0.1:%d/%s" % (broker_port, TOPIC))
        monitor = subprocess.Popen([args.monitor], cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        processes.append(monitor)
        errors = []
        threading.Thread(target=read_lines, args=(monitor.stderr, errors), daemon=True).start()

        start = time.monotonic()
        time.sleep(max(0.0, args.outage_at - (time.monotonic() - start)))
        broker.terminate()
        broker.wait(timeout=30)
        print("bench_mqtt: broker stopped at %.0f s" % (time.monotonic() - start), file=sys.stderr)
        time.sleep(args.outage)
        broker = start_broker(work, broker_port)
        processes.append(broker)
        print("bench_mqtt: broker back at %.0f s" % (time.monotonic() - start), file=sys.stderr)
        server.wait(timeout=args.minutes * 60 + 120)
        time.sleep(5)
        monitor.send_signal(signal.SIGTERM)
        monitor.wait(timeout=120)
        with open(os.path.join(run_dir, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        rows = subprocess.run([os.path.join(os.path.dirname(args.monitor), "..", "tools", "lpr_passages"),
                               "--db", os.path.join(run_dir, "events.sqlite")],
                              capture_output=True, text=True, check=True).stdout.splitlines()
        ids = [json.loads(line)["id"] for line in rows]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not set(ids) <= {json.loads(m)["id"] for m in list(received)}:
            time.sleep(0.2)
        got = [json.loads(m)["id"] for m in list(received)]
        first = []
        for i in got:
            if i not in first:
                first.append(i)
        print("\n".join(line for line in errors if "MQTT" in line))
        print("passages in the journal: %d; messages received: %d (%d repeats); every id, in order: %s; "
              "missing: %s; report: mqtt_sent %d, mqtt_waiting %d"
              % (len(ids), len(got), len(got) - len(first), first == ids, sorted(set(ids) - set(first)),
                 report["mqtt_sent"], report["mqtt_waiting"]))
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
