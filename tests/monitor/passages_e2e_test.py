#!/usr/bin/python3
"""Passages through the real program, its journal on disk and lpr_passages.

The monitor reads synthetic recordings with the fixture models that read
colour stripes (see make_monitor_fixtures.py and monitor_e2e_test.py):
- a car that passes, leaves and passes again, with the default repeat
  window and with a short one: events, journal rows, photographs, and the
  standard output and report lists, which passages leave as they were;
- lpr_passages on that journal: its filters, CSV, and the files it refuses;
- a journal that cannot be written: said once, the run and the events go on;
- SIGKILL at random moments: the journal opens every time and holds every
  passage whose event line was written.

Run: passages_e2e_test.py --monitor PATH --source REPO --passages PATH [unittest args]
"""

import datetime
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import cv2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_cli  # noqa: E402
import monitor_e2e_test as e2e  # noqa: E402

ARGS = None
SITE_PLATE, SITE_OWNER = "京AAAAAA", "测试 保卫部 13900000000"
OTHER_PLATE = "京B00000"
PASSAGE_KEYS = ["id", "time", "plate", "site", "description", "frame", "votes", "source", "photo", "plate_photo"]

# The site car for 32 frames (confirmed by its 30th reading, at frame 33),
# another car for 6 frames (its arrival confirms the site car again), 8 s of
# empty gate, the site car again (its arrival confirms the other car, at
# frame 245; its own 30th reading at frame 274; the end of the recording
# confirms it once more).
RETURNING_CAR = [(None, 0, 3), (SITE_PLATE, 100, 32), (None, 0, 3), (OTHER_PLATE, 40, 6), (None, 0, 200),
                 (SITE_PLATE, 100, 32)]


def read_events(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def passages_tool(*args):
    return subprocess.run([ARGS.passages] + list(args), capture_output=True, text=True, timeout=60)


def journal_rows(path):
    result = passages_tool("--db", path)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


class PassageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lpr_passages_")
        cls.recording = os.path.join(cls.root, "returning.avi")
        e2e.make_striped_recording(cls.recording, RETURNING_CAR)
        cls.runs = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def run_returning_car(cls, name, **extra):
        """The returning-car recording in its own run directory, once per name."""
        if name not in cls.runs:
            run = e2e.make_run_directory(cls.root, name, reading=True)
            os.symlink(cls.recording, os.path.join(run, "gate.avi"))
            with open(os.path.join(run, "whitelist.csv"), "w", encoding="utf-8") as f:
                f.write("%s,%s\n" % (SITE_PLATE, SITE_OWNER))
            env = e2e.headless_environment(LPR_REPORT="report.json", LPR_EVENTS="events.jsonl", **extra)
            result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=300)
            cls.runs[name] = (run, result)
        return cls.runs[name]

    def test_car_that_returns_is_a_new_passage_after_the_repeat_window(self):
        cases = [
            ("default window", {}, [(SITE_PLATE, 33, 30), (OTHER_PLATE, 245, 6)]),
            ("5 s window", {"LPR_REPEAT_S": "5"}, [(SITE_PLATE, 33, 30), (OTHER_PLATE, 245, 6), (SITE_PLATE, 274, 30)]),
        ]
        outputs = []
        for name, extra, expected in cases:
            with self.subTest(name):
                run, result = self.run_returning_car(name.replace(" ", "_"), **extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                events = read_events(os.path.join(run, "events.jsonl"))
                self.assertEqual([(e["plate"], e["frame"]) for e in events], [(p, f) for p, f, _ in expected])
                for event in events:
                    self.assertEqual(list(event), ["time", "plate", "site", "description", "frame"])
                    self.assertEqual(event["description"], SITE_OWNER if event["plate"] == SITE_PLATE else "")

                # The journal (the default file in the working directory)
                # holds the same passages, with the votes and photographs.
                rows = journal_rows(os.path.join(run, "events.sqlite"))
                self.assertEqual([(r["plate"], r["frame"], r["votes"]) for r in rows], expected)
                self.assertEqual([r["id"] for r in rows], list(range(1, len(expected) + 1)))
                for row, event in zip(rows, events):
                    self.assertEqual(list(row), PASSAGE_KEYS)
                    # One passage, one instant: the event's time is the row's.
                    self.assertEqual({k: row[k] for k in ("time", "plate", "site", "description", "frame")},
                                     {k: event[k] for k in ("time", "plate", "site", "description", "frame")})
                    self.assertEqual(row["source"], "gate.avi")
                    self.assertTrue(row["photo"].startswith("snapshots/%s/" % row["time"][:10]), row["photo"])
                    full = cv2.imread(os.path.join(run, row["photo"]))
                    plate = cv2.imread(os.path.join(run, row["plate_photo"]))
                    self.assertEqual(full.shape, (240, 320, 3))
                    self.assertIsNotNone(plate)
                    self.assertLess(plate.shape[0], full.shape[0])

                # The lists of the report and standard output are not passages.
                with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
                    report = json.load(f)
                self.assertEqual(report["site_vehicles"], [{"plate": SITE_PLATE, "description": SITE_OWNER}])
                self.assertEqual(report["other_vehicles"], [OTHER_PLATE])
                self.assertEqual(list(report)[-6:], ["passages", "journal", "journal_error", "journal_waiting",
                                                     "mqtt_sent", "mqtt_waiting"])
                self.assertEqual((report["passages"], report["journal"], report["journal_error"],
                                  report["journal_waiting"]), (len(expected), "events.sqlite", "", 0))
                outputs.append(result.stdout)
        self.assertEqual(outputs[0], outputs[1])

    def test_query_tool_filters_and_formats(self):
        run, result = self.run_returning_car("5_s_window", LPR_REPEAT_S="5")
        self.assertEqual(result.returncode, 0, result.stderr)
        db = os.path.join(run, "events.sqlite")
        rows = journal_rows(db)
        self.assertEqual(len(rows), 3)
        today = rows[0]["time"][:10]
        day = datetime.date.fromisoformat(today)
        yesterday, tomorrow = str(day - datetime.timedelta(days=1)), str(day + datetime.timedelta(days=1))
        cases = [
            ("whole plate", ["--plate", SITE_PLATE], [1, 3]),
            ("plate prefix", ["--plate", "京B"], [2]),
            ("site vehicles", ["--site"], [1, 3]),
            ("other vehicles", ["--other"], [2]),
            ("since a passage's time, inclusive", ["--since", rows[1]["time"]], [2, 3]),
            ("until a passage's time, exclusive", ["--until", rows[1]["time"]], [1]),
            ("until the end of today", ["--until", today], [1, 2, 3]),
            ("since today", ["--since", today], [1, 2, 3]),
            ("since tomorrow", ["--since", tomorrow], []),
            ("until yesterday", ["--until", yesterday], []),
            ("the same instant in UTC",
             ["--since", datetime.datetime.fromisoformat(rows[1]["time"]).astimezone(datetime.timezone.utc)
              .strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"], [2, 3]),
            ("filters combined", ["--site", "--since", rows[1]["time"], "--plate", "京A"], [3]),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                result = passages_tool("--db", db, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([json.loads(line)["id"] for line in result.stdout.splitlines()], expected)

        result = passages_tool("--db", db, "--csv", "--other")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], ",".join(PASSAGE_KEYS))
        self.assertEqual(lines[1].split(","), [str(rows[1][k]).lower() if k == "site" else str(rows[1][k])
                                               for k in PASSAGE_KEYS])

    def test_query_tool_reads_a_journal_in_a_folder_it_cannot_write(self):
        """An operator reads the service's journal while the monitor is
        stopped, from a folder only the service may write."""
        run, result = self.run_returning_car("5_s_window", LPR_REPEAT_S="5")
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = journal_rows(os.path.join(run, "events.sqlite"))
        folder = tempfile.mkdtemp(dir=self.root)
        # "?" and "#" in the name: they must not end the path.
        db = os.path.join(folder, "north?gate#1.sqlite")
        shutil.copyfile(os.path.join(run, "events.sqlite"), db)
        with open(db, "rb") as f:
            self.assertEqual(f.read(20)[18:20], b"\x02\x02", "not a journal in WAL mode")
        os.chmod(db, 0o644)
        for path in (self.root, folder):
            os.chmod(path, 0o755)
        # Root may write anywhere: the reader runs as nobody then.
        command = [ARGS.passages, "--db", db]
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        else:
            os.chmod(folder, 0o555)
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        finally:
            os.chmod(folder, 0o755)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], expected)
        self.assertEqual(sorted(os.listdir(folder)), ["north?gate#1.sqlite"], "the reader left files behind")

    def test_query_tool_refuses_what_is_not_a_journal(self):
        folder = tempfile.mkdtemp(dir=self.root)
        text = os.path.join(folder, "notes.txt")
        with open(text, "w") as f:
            f.write("not a database at all, just a line of text that is long enough\n")
        other = os.path.join(folder, "other.sqlite")
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE invoices (id INTEGER PRIMARY KEY)")
        cases = [
            ("missing file", ["--db", os.path.join(folder, "missing.sqlite")], 1, "no journal"),
            ("text file", ["--db", text], 1, "not a database"),
            ("another program's database", ["--db", other], 1, "is not a passage journal"),
            ("bad time", ["--db", other, "--since", "yesterday"], 2, "--since takes a date or an ISO time"),
            ("day past the month's end", ["--db", other, "--since", "2026-11-31"], 2, "--since takes a date"),
            ("29 February of a common year", ["--db", other, "--since", "2027-02-29"], 2, "--since takes a date"),
            ("offset out of range", ["--db", other, "--since", "2026-12-15T12:34+99:99"], 2, "--since takes a date"),
            ("site and other", ["--db", other, "--site", "--other"], 2, "exclude each other"),
            ("unknown option", ["--db", other, "--limit", "3"], 2, "unknown argument --limit"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                result = passages_tool(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertFalse(os.path.exists(os.path.join(folder, "missing.sqlite")))

    def test_unwritable_journal_is_said_once_and_the_events_go_on(self):
        run = e2e.make_run_directory(self.root, "unwritable", reading=True)
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        with open(os.path.join(run, "blocked"), "w") as f:
            f.write("a file where the journal's folder should be")
        env = e2e.headless_environment(LPR_REPORT="report.json", LPR_EVENTS="events.jsonl", LPR_REPEAT_S="5",
                                       LPR_DB="blocked/events.sqlite", LPR_SNAPSHOTS="blocked/snapshots")
        result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=300)
        # Recognition went on, but an output failed: the journal lacks passages.
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count("cannot open the journal blocked/events.sqlite"), 1, result.stderr)
        self.assertIn("3 passages could not be written to the journal blocked/events.sqlite; they are in the events",
                      result.stderr)
        self.assertEqual(len(read_events(os.path.join(run, "events.jsonl"))), 3)
        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["passages"], 3)
        self.assertEqual(report["journal_waiting"], 3)
        self.assertIn("blocked/events.sqlite", report["journal_error"])

    def test_journal_off_and_bad_settings(self):
        run = e2e.make_run_directory(self.root, "off", reading=True)
        os.symlink(self.recording, os.path.join(run, "gate.avi"))
        env = e2e.headless_environment(LPR_EVENTS="events.jsonl", LPR_DB="", LPR_REPORT="report.json")
        result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(read_events(os.path.join(run, "events.jsonl"))), 2)
        self.assertFalse({"events.sqlite", "snapshots"} & set(os.listdir(run)), os.listdir(run))
        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["journal"], "")
        for variable, value in (("LPR_REPEAT_S", "five"), ("LPR_RETAIN_DAYS", "-3"),
                                ("LPR_MQTT", "http://127.0.0.1/lpr"), ("LPR_DB", "/dev/null"), ("LPR_DB", run)):
            with self.subTest(variable=variable, value=value):
                env = e2e.headless_environment(**{variable: value})
                result = subprocess.run([ARGS.monitor], cwd=run, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(variable, result.stderr)


class KillTest(unittest.TestCase):
    """SIGKILL while passages are written, at random points of the run."""

    TRIES = 10

    def test_killed_monitor_leaves_a_journal_with_every_announced_passage(self):
        root = tempfile.mkdtemp(prefix="lpr_passages_kill_")
        try:
            # Two cars taking turns: each arrival confirms the car before, a
            # passage every 7 frames.
            recording = os.path.join(root, "turns.avi")
            scenes = []
            for i in range(60):
                scenes += [(SITE_PLATE, 100, 6) if i % 2 == 0 else (OTHER_PLATE, 40, 6), (None, 0, 1)]
            e2e.make_striped_recording(recording, scenes)
            rng = random.Random(20)
            for attempt in range(self.TRIES):
                with self.subTest(attempt=attempt):
                    self.kill_once(root, recording, attempt, announced=rng.randint(1, 40), pause=rng.uniform(0, 0.05))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def kill_once(self, root, recording, attempt, announced, pause):
        run = e2e.make_run_directory(root, "kill%d" % attempt, reading=True)
        os.symlink(recording, os.path.join(run, "gate.avi"))
        events_path = os.path.join(run, "events.jsonl")
        env = e2e.headless_environment(LPR_EVENTS="events.jsonl", LPR_REPEAT_S="0", LPR_OUTPUT="/dev/null")
        monitor = subprocess.Popen([ARGS.monitor], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            # Killed once this many event lines are out, a little later.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and monitor.poll() is None:
                if os.path.exists(events_path):
                    with open(events_path, encoding="utf-8") as f:
                        if sum(1 for _ in f) >= announced:
                            break
                time.sleep(0.005)
            time.sleep(pause)
            self.assertIsNone(monitor.poll(), "the run ended before the kill")
            monitor.send_signal(signal.SIGKILL)
            monitor.wait(timeout=30)
        finally:
            if monitor.poll() is None:
                monitor.kill()
                monitor.wait()

        # Only whole lines were announced: the last may be cut by the kill.
        with open(events_path, encoding="utf-8") as f:
            events = [json.loads(line) for line in f if line.endswith("\n")]
        db = os.path.join(run, "events.sqlite")
        with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as connection:
            self.assertEqual(connection.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        # Rows may be ahead of the event lines (the kill came between), never behind.
        rows = journal_rows(db)
        self.assertGreaterEqual(len(rows), len(events))
        self.assertEqual([(r["plate"], r["frame"]) for r in rows[:len(events)]],
                         [(e["plate"], e["frame"]) for e in events])
        for row in rows:
            self.assertIsNotNone(cv2.imread(os.path.join(run, row["photo"])), row["photo"])


if __name__ == "__main__":
    monitor_cli.run_tests(helpers=[e2e], programs=["passages"])
