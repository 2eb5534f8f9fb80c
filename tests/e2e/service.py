"""The service under test as a separate process: a fresh state directory with the example driver and
directory printers (set up with the registry tool), a free port, Orv32svc started in the foreground
and stopped with SIGTERM. Standard library only."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CLIENT_KEY = r"HKLM\SOFTWARE\Orvalis\Client"
PRINTERS_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers"
EXAMPLE_PRINTER = "Office Laser"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary, regtool, example_reg):
        self.binary = binary
        self.regtool = regtool
        self.example_reg = example_reg
        self.state = tempfile.mkdtemp(prefix="orv-e2e-")
        self.env = dict(os.environ, ORV_STATE_DIR=self.state)
        self.port = free_port()
        self.process = None
        self.log = None

    def reg(self, *args):
        subprocess.run([self.regtool, *args], env=self.env, check=True, capture_output=True)

    def directory_printer(self, name, directory):
        """A printer of the example driver whose jobs go to the directory."""
        if name != EXAMPLE_PRINTER:
            self.reg("import", self._printer_reg(name))
        self.reg("set", PRINTERS_KEY + "\\" + name, "Port", "REG_SZ", "DIR:" + directory)

    def _printer_reg(self, name):
        # A copy of the example printer under another name.
        with open(self.example_reg, encoding="utf-8-sig") as f:
            text = f.read()
        key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + EXAMPLE_PRINTER + "]"
        section = text[text.index(key):]
        following = section.find("\n[", 1)
        if following >= 0:
            section = section[:following]
        section = section.replace(EXAMPLE_PRINTER + "]", name + "]").replace('"Name"="' + EXAMPLE_PRINTER + '"',
                                                                              '"Name"="' + name + '"')
        path = os.path.join(self.state, name + ".reg")
        with open(path, "w", encoding="utf-8") as f:
            f.write("Windows Registry Editor Version 5.00\n\n" + section + "\n")
        return path

    def start(self, extra_values=()):
        self.reg("import", self.example_reg)
        self.reg("set", CLIENT_KEY, "Port", "REG_DWORD", str(self.port))
        for name, kind, value in extra_values:
            self.reg("set", CLIENT_KEY, name, kind, value)

    def run(self, preexec_fn=None):
        """Starts the service; `preexec_fn` runs in the child before the program (to set its limits)."""
        self.log = open(os.path.join(self.state, "service.out"), "wb")
        self.process = subprocess.Popen([self.binary], env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=preexec_fn)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("the service ended at start with %d:\n%s" % (self.process.returncode, self.output()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(1) == b"\0":
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the service does not listen on port %d:\n%s" % (self.port, self.output()))

    def output(self):
        try:
            with open(os.path.join(self.state, "service.out"), "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def pid(self):
        return self.process.pid

    def stop(self):
        """Stops the service as the service manager does; its exit code (None when it had to be killed)."""
        code = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log is not None:
            self.log.close()
        return code

    def cleanup(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def finish(self, keep=False):
        """Stops the service and removes its state directory (unless `keep`); an AssertionError when it
        did not stop cleanly or the sanitizers of the test build reported something."""
        code = self.stop()
        output = self.output()
        if not keep:
            self.cleanup()
        if code != 0 or "Sanitizer" in output or "runtime error" in output:
            raise AssertionError("the service ended with %r:\n%s" % (code, output))


def parse_arguments():
    """The built programs' paths (--orv32svc, --regtool), the example printer's .reg file and --keep from
    the command line; the rest, for unittest."""
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--example-reg", default=os.path.join(here, "..", "..", "docs", "examples", "office-laser.reg"))
    parser.add_argument("--keep", action="store_true", help="keep the state directory")
    return parser.parse_known_args()


def wait_until(condition, seconds=30, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def job_files(directory):
    """The finished jobs of a directory printer (hidden spool files aside)."""
    return sorted(os.path.join(directory, n) for n in os.listdir(directory) if not n.startswith("."))


def spool_files(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.startswith("."))


def read(path):
    with open(path, "rb") as f:
        return f.read()
