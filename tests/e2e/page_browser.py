"""What the browser tests of the dialogs' web page share: the probe program whose output lines say what
it received, and one chromium (browser.py) for the tests of a class."""
import http.client
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import browser

WAIT = 15


class Probe:
    """A probe program, with its output lines read on a thread of their own; its first line is its URL."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.line()
        if not first.startswith("url "):
            raise AssertionError(f"no URL from the probe: {first!r}")
        self.url = first[4:]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self):
        line = self.lines.get(timeout=WAIT)
        if line is None:
            raise AssertionError("the probe ended early: " + self.proc.stderr.read())
        return line

    def until(self, wanted):
        """Reads lines up to `wanted` and gives the ones before it."""
        before = []
        while True:
            line = self.line()
            if line == wanted:
                return before
            before.append(line)

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read().decode(), dict(response.getheaders())
        finally:
            conn.close()

    def state(self):
        status, body, _ = self.request("GET", "/state", {"X-Token": self.token})
        if status != 200:
            raise AssertionError(f"state refused: {status}")
        return body

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)


class PageTest(unittest.TestCase):
    """One probe and one browser for the tests of a class; `command` gives the probe's command line and
    `artefacts` the folder for screenshots."""
    command = None
    artefacts = None

    @classmethod
    def setUpClass(cls):
        cls.probe = Probe(cls.command())
        cls.tmp = tempfile.mkdtemp(prefix="dialog-page-")
        cls.driver, cls.wait = browser.start_chromium(cls.tmp, WAIT)
        os.makedirs(cls.artefacts(), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.probe.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def find(self, xpath):
        return browser.find(self.wait, xpath)
