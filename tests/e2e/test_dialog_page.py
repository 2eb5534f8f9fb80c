"""The dialogs' web page with a real browser: the probe program shows the device password dialog twice,
the About dialog and a message box on the page; the browser types and clicks as a person would, and the
program's own lines on standard output say what it received. The page's refusals are checked with
plain HTTP requests written here, not with the page's own code."""
import argparse
import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import browser

ARGS = None
PRINTER = '<img src=x onerror="document.title=1"><b>Bold</b> "Co"'
WAIT = 15


def dialog_xpath(caption):
    return f"//div[@class='dlg'][div[@class='cap' and text()={json.dumps(caption)}]]"


class Probe:
    """The probe program, with its output lines read on a thread of their own."""

    def __init__(self):
        self.proc = subprocess.Popen([ARGS.probe, "--printer", PRINTER], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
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


class DialogPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = Probe()
        cls.tmp = tempfile.mkdtemp(prefix="dialog-page-")
        cls.driver, cls.wait = browser.start_chromium(cls.tmp, WAIT)
        os.makedirs(ARGS.artefacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.probe.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def find(self, xpath):
        return browser.find(self.wait, xpath)

    def click(self, xpath):
        browser.click(self.wait, xpath)

    def type_into(self, xpath, text):
        browser.type_into(self.wait, xpath, text)

    def test_1_refusals(self):
        p = self.probe
        own = f"http://{p.host}:{p.port}"
        cases = [
            ("page without token", "GET", "/", {}, 403),
            ("page with wrong token", "GET", "/?token=" + "0" * len(p.token), {}, 403),
            ("state without token", "GET", "/state", {}, 403),
            ("state with token in query only", "GET", "/state?token=" + p.token, {}, 403),
            ("state from a foreign origin", "GET", "/state", {"X-Token": p.token, "Origin": "http://evil.example"}, 403),
            ("input from a foreign origin", "POST", "/input",
             {"X-Token": p.token, "Origin": "http://evil.example"}, 403),
            ("state under another host name", "GET", "/state", {"X-Token": p.token, "Host": "rebound.example"}, 403),
            ("state from the page's own origin", "GET", "/state", {"X-Token": p.token, "Origin": own}, 200),
            ("input to no control", "POST", "/input", {"X-Token": p.token}, 400),
        ]
        for name, method, path, headers, expected in cases:
            with self.subTest(name):
                body = json.dumps({"hwnd": "1", "action": "click"}) if method == "POST" else None
                status, _, reply = p.request(method, path, headers, body)
                self.assertEqual(status, expected)
                self.assertEqual(reply.get("Cache-Control"), "no-store")

    def test_2_dialogs_through_the_page(self):
        d, p = self.driver, self.probe
        d.get(p.url)
        # The printer's name is shown as the text it is, not as markup.
        label = self.find(dialog_xpath("Printer") + "//div[@class='c'][1]")
        self.assertEqual(label.text, PRINTER)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, ".dlg b, .dlg img"), [])
        self.assertEqual(d.title, "Dialogs")
        # A choice in a drop-down list reaches the program as the control's selection change.
        paper = dialog_xpath("Printer") + "//select"
        self.wait.until(lambda d: Select(d.find_element(By.XPATH, paper)).select_by_visible_text("<i>Legal</i>") or True)
        self.assertEqual(p.line(), "paper 2")
        self.wait.until(lambda d: Select(d.find_element(By.XPATH, paper)).first_selected_option.text == "<i>Legal</i>")

        pw = dialog_xpath("Device password required")
        self.find(pw + "//div[text()='(1/10).']")
        self.type_into(pw + "//input[@type='password']", "s3cr<t")
        self.assertNotIn("s3cr", p.state())  # the typed password never reaches the page
        shot = d.get_screenshot_as_png()
        with open(os.path.join(ARGS.artefacts, "device-password.png"), "wb") as f:
            f.write(shot)
        self.assertEqual(shot[:8], b"\x89PNG\r\n\x1a\n")
        self.click(pw + "//button[text()='OK']")
        self.assertEqual(p.line(), "password 1 s3cr<t")

        self.find(pw + "//div[text()='(2/10).']")
        self.type_into(pw + "//input[@type='password']", "no")
        self.click(pw + "//button[text()='Cancel']")
        self.assertEqual(p.line(), "password 2 ")

        about = dialog_xpath("About Orvalis Client")
        self.find(about + "//div[text()='Orvalis Client for TCP/IP (probe)']")
        with open(os.path.join(ARGS.artefacts, "about.png"), "wb") as f:
            f.write(d.get_screenshot_as_png())
        self.click(about + "//button[text()='OK']")
        self.assertEqual(p.line(), "about 1")

        box = dialog_xpath("Probe")
        self.find(box + "//div[text()='Keep the <b>changes</b>?']")
        self.click(box + "//button[text()='No']")
        self.assertEqual(p.line(), "box 7")
        self.assertEqual(p.proc.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--artefacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
