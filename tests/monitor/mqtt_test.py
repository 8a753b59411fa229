#!/usr/bin/python3
"""Passages published to a real mosquitto broker on the loopback.

Each test starts Debian's mosquitto with a configuration file of its own on
a free port of 127.0.0.1 and reads with mosquitto_sub. The monitor reads a
synthetic recording with the fixture models (see passages_e2e_test.py): two
cars taking turns, a passage at every turn.
- The broker is stopped in the middle of the run and started again: every
  passage reaches the subscriber, in the order of its id, none missing.
- TLS with the test's own certificate authority, a user and a password
  from a file: a wrong password is refused and said, the passages wait in
  the journal, and the next run with the right one sends them; the password
  is in no output of the monitor.

Run: mqtt_test.py --monitor PATH --source REPO --passages PATH [unittest args]
"""

import json
import os
import pwd
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_stream_test as live  # noqa: E402
import monitor_cli  # noqa: E402
import monitor_e2e_test as e2e  # noqa: E402

ARGS = None
SITE_PLATE, OTHER_PLATE = "京AAAAAA", "京B00000"
TOPIC = "lpr/north/passages"


def wait_until(condition, timeout, message):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(message() if callable(message) else message)


class Broker:
    """mosquitto on 127.0.0.1 with its configuration in folder; persistent,
    so that a subscriber's session outlives a restart."""

    def __init__(self, folder, config_lines):
        self.folder = folder
        self.config = os.path.join(folder, "mosquitto.conf")
        with open(self.config, "w") as f:
            # user: as root, mosquitto would otherwise drop to a user that
            # cannot read the test's folder.
            f.write("\n".join(["user %s" % pwd.getpwuid(os.getuid()).pw_name,
                               "persistence true", "persistence_location %s/" % folder,
                               "log_dest file %s/mosquitto.log" % folder] + config_lines) + "\n")
        self.process = None

    def start(self, *ports):
        """Starts mosquitto and waits until it listens on every port of its listeners."""
        assert self.try_start(*ports), "mosquitto ended: %s" % self.log()

    def try_start(self, *ports):
        """Starts mosquitto and waits until it listens on every port of its
        listeners: True; or False when it ended, as it does when another
        program took one of the ports first."""
        self.process = subprocess.Popen(["mosquitto", "-c", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            return live.process_listens_on(self.process, ports, 30)
        except AssertionError as e:
            raise AssertionError("%s: %s" % (e, self.log())) from None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)

    def log(self):
        try:
            with open(os.path.join(self.folder, "mosquitto.log")) as f:
                return f.read()
        except OSError:
            return ""


class Subscriber:
    """mosquitto_sub with a persistent session at QoS 1; messages in order."""

    def __init__(self, port, topic):
        # Line-buffered: its standard output is a pipe.
        self.process = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(port),
                                         "-t", topic, "-q", "1", "-i", "lpr-test-subscriber", "-c", "-d"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = live.Lines(self.process.stdout)
        if not self.lines.wait_for(r"received SUBACK", timeout=30):
            self.stop()
            raise AssertionError("mosquitto_sub did not subscribe")

    def messages(self):
        return [json.loads(line) for _, line in self.lines.snapshot() if line.startswith("{")]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.process.stdout.close()


def make_turns_recording(path, turns):
    scenes = []
    for i in range(turns):
        scenes += [(SITE_PLATE, 100, 6) if i % 2 == 0 else (OTHER_PLATE, 40, 6), (None, 0, 1)]
    e2e.make_striped_recording(path, scenes)


def faults(**settings):
    """The environment that preloads mqtt_faults.cpp with settings."""
    # The sanitizer's runtime then no longer comes first among the
    # libraries; what it checks is unchanged.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(LD_PRELOAD=ARGS.mqtt_faults, ASAN_OPTIONS=asan, **settings)


def journal_lines(path):
    """The journal's passages as lpr_passages prints them, one JSON text each."""
    result = subprocess.run([ARGS.passages, "--db", path], capture_output=True, text=True, timeout=60)
    return result.stdout.splitlines() if result.returncode == 0 else []


def journal_rows(path):
    return [json.loads(line) for line in journal_lines(path)]


class MqttTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lpr_mqtt_")
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.root, ignore_errors=True)

    def started_broker(self, config_for_ports, count, attempts=5):
        """(broker, ports): mosquitto started with config_for_ports(ports)
        on count free ports, tried again on others when one was taken."""
        folder = os.path.join(self.root, "broker")
        os.makedirs(folder, exist_ok=True)
        for _ in range(attempts):
            ports = live.free_ports(count)
            broker = Broker(folder, config_for_ports(ports))
            self.cleanups.append(broker.stop)
            if broker.try_start(*ports):
                return broker, ports
        raise AssertionError("mosquitto found no free ports in %d attempts: %s" % (attempts, broker.log()))

    def subscriber(self, port):
        subscriber = Subscriber(port, TOPIC)
        self.cleanups.append(subscriber.stop)
        return subscriber

    def start_monitor(self, name, turns, **extra):
        """The monitor in the run directory name, made at the first start."""
        run = os.path.join(self.root, name)
        if not os.path.exists(run):
            run = e2e.make_run_directory(self.root, name, reading=True)
            make_turns_recording(os.path.join(run, "gate.avi"), turns)
        env = e2e.headless_environment(**dict(dict(LPR_EVENTS="events.jsonl", LPR_REPORT="report.json",
                                                   LPR_REPEAT_S="0", LPR_OUTPUT="/dev/null", LPR_GATE="north"),
                                              **extra))
        monitor = subprocess.Popen([ARGS.monitor], cwd=run, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)

        def kill():
            if monitor.poll() is None:
                monitor.kill()
                monitor.wait()
            monitor.stderr.close()
        self.cleanups.append(kill)
        return run, monitor, live.Lines(monitor.stderr)

    def finish(self, run, monitor, errors, timeout=600):
        status = monitor.wait(timeout=timeout)
        errors.thread.join(timeout=10)
        log = errors.text()
        self.assertEqual(status, 0, log)
        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            return json.load(f), log

    def ended_on_the_moved_journal(self, run, monitor, errors):
        """(rows, report) of a run whose journal events.sqlite was moved to
        rotated.sqlite: the run ended with status 1 and said why, no new
        journal was made at the path, and the moved one's ids run whole."""
        status = monitor.wait(timeout=300)
        errors.thread.join(timeout=10)
        log = errors.text()
        self.assertEqual(status, 1, log)
        self.assertIn("events.sqlite was removed or replaced while the monitor wrote it; the monitor stops", log)
        self.assertFalse(os.path.exists(os.path.join(run, "events.sqlite")), "a journal was made at the path")
        rows = journal_rows(os.path.join(run, "rotated.sqlite"))
        self.assertEqual([r["id"] for r in rows], list(range(1, len(rows) + 1)))
        with open(os.path.join(run, "report.json"), encoding="utf-8") as f:
            return rows, json.load(f)

    def test_broker_restart_mid_run_loses_no_passage(self):
        broker, (port,) = self.started_broker(lambda ports: ["listener %d 127.0.0.1" % ports[0],
                                                              "allow_anonymous true"], 1)
        subscriber = self.subscriber(port)
        # Long enough for the outage to fall in the middle of the passages.
        run, monitor, errors = self.start_monitor("restart", turns=400,
                                                  LPR_MQTT="mqtt://127.0.0.1:%d/%s" % (port, TOPIC),
                                                  LPR_HTTP="127.0.0.1:0")
        db = os.path.join(run, "events.sqlite")
        wait_until(lambda: len(subscriber.messages()) >= 3, 120, lambda: "no messages: " + errors.text())
        web = re.search(r"web page at (http://127\.0\.0\.1:\d+)/", errors.text()).group(1)

        def status():
            with urllib.request.urlopen(web + "/api/status", timeout=30) as answer:
                return json.load(answer)
        wait_until(lambda: status()["mqtt_sent"] >= 3, 60, "the page's figures show nothing sent")
        broker.stop()
        self.assertIsNotNone(errors.wait_for(r"lost the MQTT broker mqtt://127\.0\.0\.1:%d/%s" % (port, TOPIC), 60),
                             "the loss was not noticed: " + errors.text())
        # Passages go on while the broker is away; they wait in the journal,
        # and the page's figures say so while the run goes on.
        during = len(journal_rows(db))
        wait_until(lambda: len(journal_rows(db)) >= during + 5, 120, "no passages during the outage")
        wait_until(lambda: status()["mqtt_waiting"] >= 5, 60, "the page's figures show nothing waiting")
        self.assertIsNone(monitor.poll(), "the recording ended during the outage")
        broker.start(port)
        self.assertIsNotNone(errors.wait_for(r"reconnected to the MQTT broker", 60),
                             "no reconnection: " + errors.text())
        report, log = self.finish(run, monitor, errors)

        rows = journal_rows(db)
        self.assertEqual([r["id"] for r in rows], list(range(1, len(rows) + 1)))
        self.assertEqual(report["passages"], len(rows))
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (len(rows), 0), log)
        wait_until(lambda: {m["id"] for m in subscriber.messages()} >= {r["id"] for r in rows}, 60,
                   lambda: "missing ids: %s" % sorted({r["id"] for r in rows} - {m["id"] for m in
                                                                                 subscriber.messages()}))
        messages = subscriber.messages()
        # QoS 1 may repeat a message after the broken connection; dropped
        # by id, the messages are the journal's passages, in order.
        first = []
        for message in messages:
            if message["id"] not in {m["id"] for m in first}:
                first.append(message)
        print("\nbroker restart: %d passages, %d of them after the broker stopped, %d messages received"
              % (len(rows), len(rows) - during, len(messages)), file=sys.stderr)
        self.assertEqual([m["id"] for m in first], [r["id"] for r in rows])
        for message, row in zip(first, rows):
            self.assertEqual(message, dict(gate="north", **row))

    def test_a_write_that_meets_a_broken_connection_is_a_lost_broker(self):
        # The broker goes while a passage is being written: the write fails
        # with EPIPE. That is a lost connection, made again at once, not a
        # passage refused and held back for a minute; when it is the last
        # passage of the run, the connection is made again within the grace
        # that the end of the run gives the broker.
        turns = 30
        broker, (port,) = self.started_broker(lambda ports: ["listener %d 127.0.0.1" % ports[0],
                                                              "allow_anonymous true"], 1)
        subscriber = self.subscriber(port)
        for broken in (3, turns):
            with self.subTest(broken_write=broken):
                run, monitor, errors = self.start_monitor("broken_write_%d" % broken, turns=turns,
                                                          LPR_MQTT="mqtt://127.0.0.1:%d/%s" % (port, TOPIC),
                                                          LPR_GATE="north_%d" % broken,
                                                          **faults(FAIL_PUBLISH_AT=str(broken)))
                report, log = self.finish(run, monitor, errors)

                rows = journal_rows(os.path.join(run, "events.sqlite"))
                self.assertEqual(len(rows), turns)
                self.assertIn("lost the MQTT broker", log)
                self.assertNotIn("offered again", log)
                self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (turns, 0), log)
                wait_until(lambda: {m["id"] for m in subscriber.messages() if m["gate"] == "north_%d" % broken}
                           >= {r["id"] for r in rows}, 60, "messages missing")

    def test_a_name_lookup_that_never_ends_does_not_hold_the_stop(self):
        # The MQTT library looks the broker's host name up as it connects,
        # and nothing interrupts that. A DNS server that takes the query and
        # never answers must not hold a stop past the grace (a service
        # manager would kill the monitor before it wrote its report).
        host = "broker.lookup-never-ends.test"
        run, monitor, errors = self.start_monitor("lookup", turns=400, LPR_MQTT="mqtt://%s/%s" % (host, TOPIC),
                                                  **faults(HANG_LOOKUP_OF=host))
        started = time.monotonic()
        db = os.path.join(run, "events.sqlite")
        wait_until(lambda: len(journal_rows(db)) >= 2, 120, lambda: "no passages: " + errors.text())
        monitor.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        report, log = self.finish(run, monitor, errors, timeout=120)
        # The run's time leaves out the 4 s that its end waited for the
        # publisher (allowing 2 s for the frame in hand at the signal).
        self.assertLess(report["seconds"], signalled - started + 2.0, log)

        self.assertIn("stopped by SIGTERM", log)
        self.assertIn("the MQTT publisher did not stop", log)
        rows = journal_rows(db)
        self.assertEqual(report["passages"], len(rows))
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (0, len(rows)), log)

    def test_a_journal_moved_mid_run_keeps_its_passages_and_ends_the_run(self):
        # An operator moves the journal aside while the monitor runs (its
        # WAL stays at the path): the moved file keeps every passage it had,
        # all of them published, and the run ends so that a restart takes
        # the path afresh; the passages after the move are in the events.
        broker, (port,) = self.started_broker(lambda ports: ["listener %d 127.0.0.1" % ports[0],
                                                              "allow_anonymous true"], 1)
        subscriber = self.subscriber(port)
        run, monitor, errors = self.start_monitor("moved", turns=400,
                                                  LPR_MQTT="mqtt://127.0.0.1:%d/%s" % (port, TOPIC))
        db = os.path.join(run, "events.sqlite")
        wait_until(lambda: len(subscriber.messages()) >= 2, 120, lambda: "no messages: " + errors.text())
        os.rename(db, os.path.join(run, "rotated.sqlite"))
        rows, report = self.ended_on_the_moved_journal(run, monitor, errors)
        self.assertGreaterEqual(report["journal_waiting"], 1)
        self.assertEqual(report["passages"], len(rows) + report["journal_waiting"])
        with open(os.path.join(run, "events.jsonl"), encoding="utf-8") as f:
            self.assertEqual(len(f.readlines()), report["passages"])
        wait_until(lambda: {m["id"] for m in subscriber.messages()} >= {r["id"] for r in rows}, 60,
                   lambda: "unpublished: %s" % sorted({r["id"] for r in rows} -
                                                      {m["id"] for m in subscriber.messages()}))

    def test_a_journal_moved_while_it_cannot_be_written_keeps_its_passages(self):
        # Another program holds the journal's write lock past the monitor's
        # wait, so a passage cannot be written; the operator then moves the
        # journal aside. The rows that the publisher's connection kept in
        # the WAL stay with the moved file: no new journal is made at the
        # path (it would take that WAL over, or SQLite would delete it).
        # The lock is taken while the run publishes, or before it starts:
        # then the publisher cannot even record where it starts.
        broker, (port,) = self.started_broker(lambda ports: ["listener %d 127.0.0.1" % ports[0],
                                                              "allow_anonymous true"], 1)
        subscriber = self.subscriber(port)
        mqtt = "mqtt://127.0.0.1:%d/%s" % (port, TOPIC)

        def published(gate):
            return {m["id"] for m in subscriber.messages() if m["gate"] == gate}
        for locked_at_start in (False, True):
            with self.subTest(locked_at_start=locked_at_start):
                name = "moved_locked_%s" % locked_at_start
                before = []
                if locked_at_start:
                    # An earlier run without MQTT made the journal.
                    run, monitor, errors = self.start_monitor(name, turns=400)
                    db = os.path.join(run, "events.sqlite")
                    wait_until(lambda: len(journal_rows(db)) >= 2, 120, lambda: "no passages: " + errors.text())
                    monitor.send_signal(signal.SIGTERM)
                    self.finish(run, monitor, errors)
                    before = journal_rows(db)
                db = os.path.join(self.root, name, "events.sqlite")
                lock = sqlite3.connect(db, isolation_level=None) if locked_at_start else None
                try:
                    if lock:
                        lock.execute("BEGIN IMMEDIATE")
                    run, monitor, errors = self.start_monitor(name, turns=400, LPR_MQTT=mqtt, LPR_GATE=name)
                    if not lock:
                        wait_until(lambda: len(published(name)) >= 2, 120, lambda: "no messages: " + errors.text())
                        lock = sqlite3.connect(db, isolation_level=None)
                        lock.execute("BEGIN IMMEDIATE")
                    self.assertIsNotNone(errors.wait_for(r"database is locked", 120), errors.text())
                    os.rename(db, os.path.join(run, "rotated.sqlite"))
                finally:
                    lock.execute("COMMIT")
                    lock.close()
                rows, report = self.ended_on_the_moved_journal(run, monitor, errors)
                self.assertEqual(rows[:len(before)], before)
                self.assertEqual(report["passages"], len(rows) - len(before) + report["journal_waiting"])
                ours = {r["id"] for r in rows[len(before):]}
                wait_until(lambda: published(name) >= ours, 60,
                           lambda: "unpublished: %s" % sorted(ours - published(name)))

    def test_passages_the_broker_refuses_wait_in_the_journal(self):
        # The broker's access list lets the monitor connect but not publish
        # to the topic it names (a gate's settings copied from another
        # gate's); then the gate's settings are corrected.
        folder = os.path.join(self.root, "broker")
        os.makedirs(folder)
        acl = os.path.join(folder, "acl")
        with open(acl, "w") as f:
            f.write("topic write %s\ntopic read lpr/#\n" % TOPIC)
        broker, (port,) = self.started_broker(lambda ports: ["listener %d 127.0.0.1" % ports[0],
                                                              "allow_anonymous true", "acl_file " + acl], 1)
        subscriber = self.subscriber(port)
        wrong = "mqtt://127.0.0.1:%d/lpr/south/passages" % port

        run, monitor, errors = self.start_monitor("acl", turns=12, LPR_MQTT=wrong)
        report, log = self.finish(run, monitor, errors)
        refused = journal_rows(os.path.join(run, "events.sqlite"))
        self.assertGreater(len(refused), 5)
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (0, len(refused)), log)
        self.assertRegex(log, r"the MQTT broker %s refused passage 1 on the topic lpr/south/passages: "
                              r"Not authori[sz]ed; passages wait in the journal" % re.escape(wrong))
        self.assertEqual(log.count("refused passage"), 1, "the refusal was said more than once: " + log)
        self.assertEqual(subscriber.messages(), [])

        # The right topic: the passages that waited go first, then the run's own.
        run, monitor, errors = self.start_monitor("acl", turns=12, LPR_MQTT="mqtt://127.0.0.1:%d/%s" % (port, TOPIC))
        report, log = self.finish(run, monitor, errors)
        rows = journal_rows(os.path.join(run, "events.sqlite"))
        self.assertGreater(len(rows), len(refused))
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (len(rows), 0), log)
        wait_until(lambda: len(subscriber.messages()) >= len(rows), 60, "messages missing")
        self.assertEqual([m["id"] for m in subscriber.messages()], [r["id"] for r in rows])

        # Another topic named later (refused here) owes only the passages
        # no earlier topic took: this run's, not the first run's again.
        run, monitor, errors = self.start_monitor("acl", turns=12,
                                                  LPR_MQTT="mqtt://127.0.0.1:%d/lpr/east/passages" % port)
        report, log = self.finish(run, monitor, errors)
        later = journal_rows(os.path.join(run, "events.sqlite"))
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (0, len(later) - len(rows)), log)

    def test_passages_larger_than_the_broker_takes_wait_in_the_journal(self):
        # Passages wait while no broker listens; then a broker that takes
        # packets one byte smaller than the smallest of them.
        port, = live.free_ports(1)
        mqtt = "mqtt://127.0.0.1:%d/%s" % (port, TOPIC)
        run, monitor, errors = self.start_monitor("large", turns=8, LPR_MQTT=mqtt)
        report, log = self.finish(run, monitor, errors)
        lines = journal_lines(os.path.join(run, "events.sqlite"))
        self.assertEqual(report["mqtt_waiting"], len(lines), log)

        def packet_size(line):
            # A QoS 1 PUBLISH of MQTT 5: header, topic, packet id, empty properties, message.
            message = ('{"gate": "north", ' + line[1:]).encode()
            remaining = 2 + len(TOPIC) + 2 + 1 + len(message)
            return 1 + (1 if remaining < 128 else 2 if remaining < 16384 else 3) + remaining
        limit = min(packet_size(line) for line in lines) - 1
        folder = os.path.join(self.root, "broker")
        os.makedirs(folder)
        broker = Broker(folder, ["listener %d 127.0.0.1" % port, "allow_anonymous true",
                                 "max_packet_size %d" % limit])
        self.cleanups.append(broker.stop)
        broker.start(port)

        run, monitor, errors = self.start_monitor("large", turns=8, LPR_MQTT=mqtt)
        report, log = self.finish(run, monitor, errors)
        rows = journal_rows(os.path.join(run, "events.sqlite"))
        self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (0, len(rows)), log)
        self.assertRegex(log, r"cannot publish passage 1 to the MQTT broker %s: its message takes \d+ bytes, "
                              r"the broker at most %d; passages wait in the journal" % (re.escape(mqtt), limit))
        self.assertEqual(log.count("cannot publish"), 1, log)
        # The connection stays: no loss and reconnection for a message the broker would not take.
        self.assertNotIn("lost the MQTT broker", log)

    def test_tls_with_user_and_password_file(self):
        folder = os.path.join(self.root, "broker")
        os.makedirs(folder)
        certificates(folder)
        subprocess.run(["mosquitto_passwd", "-b", "-c", os.path.join(folder, "passwords"), "gate", "s3cret-Pw"],
                       check=True, capture_output=True)
        broker, (port, local_port) = self.started_broker(lambda ports: [
            "per_listener_settings true",
            "listener %d 127.0.0.1" % ports[0],
            "cafile %s/ca.crt" % folder, "certfile %s/server.crt" % folder, "keyfile %s/server.key" % folder,
            "allow_anonymous false", "password_file %s/passwords" % folder,
            # The test's subscriber, without credentials.
            "listener %d 127.0.0.1" % ports[1], "allow_anonymous true",
        ], 2)
        subscriber = self.subscriber(local_port)
        # A wrong password first: refused, the passages wait in the journal.
        # Then the right one, on the same journal: they are sent, and the
        # second run's own after them.
        for name, password, delivered in (("wrong password", "s3cret-Wrong", False),
                                          ("right password", "s3cret-Pw", True)):
            with self.subTest(name):
                password_file = os.path.join(self.root, name.replace(" ", "_") + ".pw")
                with open(password_file, "w") as f:
                    f.write(password + "\n")
                run, monitor, errors = self.start_monitor(
                    "tls", turns=12, LPR_MQTT="mqtts://127.0.0.1:%d/%s" % (port, TOPIC),
                    LPR_MQTT_CAFILE=os.path.join(folder, "ca.crt"), LPR_MQTT_USER="gate",
                    LPR_MQTT_PASSWORD_FILE=password_file)
                report, log = self.finish(run, monitor, errors)
                rows = journal_rows(os.path.join(run, "events.sqlite"))
                self.assertGreater(report["passages"], 5)
                if delivered:
                    self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (len(rows), 0), log)
                    wait_until(lambda: len(subscriber.messages()) >= len(rows), 60, "messages missing")
                    self.assertEqual([m["id"] for m in subscriber.messages()], [r["id"] for r in rows])
                else:
                    self.assertEqual((report["mqtt_sent"], report["mqtt_waiting"]), (0, len(rows)), log)
                    self.assertIn("refused", log)
                    self.assertIn("wait in the journal", log)
                for path in ("report.json", "events.jsonl", "events.sqlite"):
                    with open(os.path.join(run, path), "rb") as f:
                        self.assertNotIn(password.encode(), f.read(), path)
                self.assertNotIn(password, log)


def certificates(folder):
    """A certificate authority and a server certificate for 127.0.0.1."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=lpr test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName = IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.crt")


if __name__ == "__main__":
    monitor_cli.run_tests(helpers=[e2e], programs=["passages", "mqtt-faults"])
