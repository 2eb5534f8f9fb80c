"""A person at the dialogs' page of a program, with the standard library only: the page's URL from the
program's standard error, its dialogs from /state, and a click on a button by its text through /input
(for tests that only need to close the configuration pages; the browser tests work the page itself)."""
import http.client
import json
import os
import queue
import subprocess
import threading
import time
import urllib.parse

PAGE_LINE = "Open the dialogs of this program at "


class PagesPeer:
    def __init__(self, proc, wait=20):
        """`proc` is a subprocess.Popen with text stderr; its lines are kept in `lines_seen`."""
        self.proc = proc
        self.wait = wait
        self.lines = queue.Queue()
        self.lines_seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.url = None
        while self.url is None:
            line = self.lines.get(timeout=wait)
            if line is None:
                raise AssertionError("the program ended without a page: " + "\n".join(self.lines_seen))
            if line.startswith(PAGE_LINE):
                self.url = line[len(PAGE_LINE):].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def _read(self):
        for line in self.proc.stderr:
            line = line.rstrip("\n")
            self.lines_seen.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def close(self):
        """After the program ended: the rest of its standard error read, the pipe closed."""
        self.reader.join(timeout=self.wait)
        self.proc.stderr.close()

    def _request(self, method, path, body=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.wait)
        try:
            headers = {"X-Token": self.token}
            if body is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            return response.status, response.read().decode()
        finally:
            conn.close()

    def dialogs(self):
        status, body = self._request("GET", "/state")
        if status != 200:
            raise AssertionError(f"state refused: {status}")
        state = json.loads(body)
        return state["dialogs"] if isinstance(state, dict) else state

    def click(self, caption_start, button):
        """Clicks the button of that text in the first dialog whose caption starts so, once it shows."""
        end = time.monotonic() + self.wait
        while time.monotonic() < end:
            for dialog in self.dialogs():
                if not dialog.get("caption", "").startswith(caption_start):
                    continue
                for control in dialog.get("controls", []):
                    if control.get("kind") == "Button" and control.get("text") == button and control.get("enabled"):
                        body = json.dumps({"hwnd": control["hwnd"], "action": "click", "code": 0, "flags": 0})
                        status, _ = self._request("POST", "/input", body)
                        if status == 200:
                            return
            time.sleep(0.1)
        raise AssertionError(f"no button {button!r} in a dialog {caption_start!r}")


# The configuration pages' caption.
PAGES = "Orvalis Client Windows"


def run_with_pages(program, arguments, env, cancel=True, timeout=300):
    """Runs the program without a desktop; a person cancels the pages it shows (when `cancel`). The exit
    code and the lines its standard error showed."""
    env = dict(env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([program] + list(arguments), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    peer = None
    try:
        peer = PagesPeer(proc)
        if cancel:
            peer.click(PAGES, "Cancel")
        code = proc.wait(timeout=timeout)
        peer.close()
        return code, "\n".join(peer.lines_seen)
    finally:
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=timeout)
        if peer is None:
            proc.stderr.close()
