"""A page open in headless Chromium for as long as a test needs, read
through Chromium's debugging protocol (python3-websocket): the page keeps
running its timers and requests between reads, unlike a --dump-dom run."""

import json
import os
import re
import signal
import subprocess
import tempfile
import urllib.request

import websocket

import live_stream_test as live

CHROMIUM = "/usr/bin/chromium"


class BrowserPage:
    def __init__(self, url, root):
        self.profile = tempfile.mkdtemp(prefix="chromium_", dir=root)
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + self.profile, "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self.stderr = live.Lines(self.process.stderr)
        self.socket = None
        self.next_id = 0
        try:
            listening = r"DevTools listening on ws://127\.0\.0\.1:(\d+)/"
            if self.stderr.wait_for(listening, timeout=120) is None:
                raise AssertionError("Chromium opened no debugging port:\n" + self.stderr.text())
            port = int(re.search(listening, self.stderr.text()).group(1))
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=30) as answer:
                targets = json.load(answer)
            page = next(t for t in targets if t["type"] == "page")
            self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30,
                                                      suppress_origin=True)
        except BaseException:
            self.close()
            raise

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                                     "params": {"expression": expression, "returnByValue": True}}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (expression, message["error"]))
                return message["result"]["result"].get("value")

    def close(self):
        if self.socket is not None:
            self.socket.close()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # the browser and its helpers
        except ProcessLookupError:
            pass
        self.process.wait()
        self.stderr.thread.join(timeout=10)
        if not self.stderr.thread.is_alive():
            self.process.stderr.close()
