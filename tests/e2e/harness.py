"""The harness of the end-to-end tests: the built programs' paths from the command line, a fresh state
directory per test or suite, the registry set through the built regtool, Orv32svc started in the
foreground as a systemd unit starts it, and the check that it stopped cleanly. The bytes on the wire
are print_server.py's. Standard library only; nothing here uses the code under test to produce what a
test checks.

Every test program takes the same command line:
    python3 test_x.py --orv32svc PATH --regtool PATH [--sendjob PATH] [--vchost PATH] [--driver PATH]
                      [--example-reg PATH] [--keep] [unittest arguments]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from print_server import GIVE_UP

CLIENT_KEY = r"HKLM\SOFTWARE\Orvalis\Client"
PRINTERS_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers"
EXAMPLE_PRINTER = "Office Laser"
HERE = os.path.dirname(os.path.abspath(__file__))
# Starting and stopping under the sanitizers on a busy machine; only keeps a broken test from hanging.
START_AND_STOP = 60.0

# The command line's programs and options, once `main` has read them.
ARGS = None


def parse_arguments(argv=None):
    """The built programs' paths, the example printer's .reg file and --keep (the state directories
    stay); the rest, for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--sendjob")
    parser.add_argument("--vchost")
    parser.add_argument("--driver")
    parser.add_argument("--example-reg", default=os.path.join(HERE, "..", "..", "docs", "examples", "office-laser.reg"))
    parser.add_argument("--keep", action="store_true", help="keep the state directories")
    known, rest = parser.parse_known_args(argv)
    for name in ("orv32svc", "regtool", "sendjob", "vchost", "driver", "example_reg"):
        if getattr(known, name) is not None:
            setattr(known, name, os.path.abspath(getattr(known, name)))
    return known, rest


def main():
    global ARGS
    ARGS, rest = parse_arguments()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def free_port():
    """A TCP port free on the IPv4 and IPv6 wildcard addresses at the moment of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("0.0.0.0", 0))
            port = probe.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe6:
                probe6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                probe6.bind(("::", port))
        except OSError:
            if socket.has_ipv6 and _ipv6_usable():
                continue
        return port
    raise RuntimeError("no free port")


def _ipv6_usable():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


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


def remove_jobs(*directories):
    """Takes the finished jobs out of the directories, for the next test."""
    for directory in directories:
        for path in job_files(directory):
            os.remove(path)


def spool_files(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.startswith("."))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_trace(path):
    """The trace file (UTF-16LE with a byte-order mark) as text; empty when there is none."""
    try:
        raw = read(path)
    except FileNotFoundError:
        return ""
    return raw.decode("utf-16", "replace")


class Regtool:
    """The built regtool on a state directory."""

    def __init__(self, state_dir):
        self.env = dict(os.environ, ORV_STATE_DIR=state_dir)

    def run(self, *arguments, check=True):
        result = subprocess.run([ARGS.regtool] + list(arguments), env=self.env, capture_output=True, text=True,
                                timeout=GIVE_UP)
        if check and result.returncode != 0:
            raise AssertionError("regtool %s failed (%d): %s" % (" ".join(arguments), result.returncode,
                                                                  result.stderr))
        return result

    def set_dword(self, name, value, key=CLIENT_KEY):
        self.run("set", key, name, "REG_DWORD", str(value))

    def set_string(self, name, value, key=CLIENT_KEY):
        self.run("set", key, name, "REG_SZ", value)

    def import_text(self, text, directory):
        path = os.path.join(directory, "import.reg")
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        self.run("import", path)

    def export_text(self, key, directory):
        path = os.path.join(directory, "export.reg")
        self.run("export", key, path)
        return read(path).decode("utf-16")


def directory_printer_reg(name, driver, output_dir):
    """A driver with a small profile and a printer whose port is a directory, in the .reg form."""
    return "\n".join([
        "Windows Registry Editor Version 5.00",
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\"
        + driver + "]",
        '"Version"=dword:00000003',
        '"Driver"="e2e.dll"',
        '"Datatype"="RAW"',
        '"Manufacturer"="Example"',
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows x64\\Drivers\\Version-3\\"
        + driver + "\\Profile]",
        '"Paper1"="9,2100,2970,42,42,2016,2886,A4"',
        '"Tray1"="7,Automatically Select"',
        '"Resolution1"="600,600"',
        '"DefaultPaper"=dword:00000009',
        "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name + "]",
        '"Name"="' + name + '"',
        '"Printer Driver"="' + driver + '"',
        '"Port"="DIR:' + output_dir.replace("\\", "\\\\") + '"',
        '"Datatype"="RAW"',
        '"Attributes"=dword:00000040',
        '"Status"=dword:00000000',
        "",
    ])


class Service:
    """Orv32svc on a state directory (a fresh one of its own unless given), started in the foreground
    as a systemd unit starts it; its systemd notifications arrive on a socket of the test's own. Each
    start in the directory writes its standard output and error to files of its own."""

    started = 0

    def __init__(self, state_dir=None, port=None, environment=None):
        self.own_state = state_dir is None
        self.state = tempfile.mkdtemp(prefix="orv-e2e-") if self.own_state else state_dir
        self.port = port or free_port()
        # The machine's print system stays out unless a test gives a server of its own.
        self.env = dict(os.environ, ORV_STATE_DIR=self.state,
                        CUPS_SERVER=os.path.join(self.state, "no-print-system.sock"))
        self.env.update(environment or {})
        self.regtool = Regtool(self.state)
        self.process = None
        self.notify = None
        self.notifications = []
        self.files = []

    def reg(self, *arguments):
        self.regtool.run(*arguments)

    def start(self, values=()):
        """The example driver and printer, the port, and `values` (name, kind, value) in the client's key."""
        self.reg("import", ARGS.example_reg)
        self.reg("set", CLIENT_KEY, "Port", "REG_DWORD", str(self.port))
        for name, kind, value in values:
            self.reg("set", CLIENT_KEY, name, kind, value)

    def directory_printer(self, name, directory):
        """A printer of the example driver whose jobs go to the directory."""
        if name != EXAMPLE_PRINTER:
            self.reg("import", self._printer_reg(name))
        self.reg("set", PRINTERS_KEY + "\\" + name, "Port", "REG_SZ", "DIR:" + directory)

    def printer_directory(self, name, folder):
        """A printer of the example driver whose jobs go to a new directory `folder` of the state
        directory; that directory."""
        path = os.path.join(self.state, folder)
        os.mkdir(path)
        self.directory_printer(name, path)
        return path

    def _printer_reg(self, name):
        # A copy of the example printer under another name.
        with open(ARGS.example_reg, encoding="utf-8-sig") as f:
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

    def launch(self, arguments=(), preexec_fn=None):
        """Starts the program; `preexec_fn` runs in the child before it (to set its limits)."""
        Service.started += 1
        self.name = "service%d" % Service.started
        notify_path = os.path.join(self.state, self.name + ".notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(notify_path)
        self.notifications = []
        self.stdout = open(os.path.join(self.state, self.name + ".stdout"), "wb")
        self.stderr = open(os.path.join(self.state, self.name + ".stderr"), "wb")
        env = dict(self.env, NOTIFY_SOCKET=notify_path)
        self.process = subprocess.Popen([ARGS.orv32svc] + list(arguments), env=env, stdout=self.stdout,
                                        stderr=self.stderr, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)

    def run(self, preexec_fn=None):
        """Starts the program and waits until it is ready and a first connection got its start byte.
        That connection's whole life (accepted, answered, closed by the peer) passes before any of the
        test's own: under the sanitizers of the test build, the first type check on each of its paths
        needs a free descriptor, which a test that fills the service's descriptors does not leave."""
        self.launch(preexec_fn=preexec_fn)
        self.wait_ready()
        with socket.create_connection(("127.0.0.1", self.port), timeout=GIVE_UP) as first:
            if first.recv(1) != b"\0":
                raise AssertionError("no start byte on port %d:\n%s" % (self.port, self.output()))

    def wait_notification(self, text, timeout=GIVE_UP):
        """Whether systemd would have been told `text` (such as "READY=1") within the time."""
        deadline = time.monotonic() + timeout
        while True:
            if any(text in n.split("\n") for n in self.notifications):
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            exited = self.process.poll() is not None
            self.notify.settimeout(min(left, 0.2))
            try:
                self.notifications.append(self.notify.recv(4096).decode("utf-8"))
            except socket.timeout:
                if exited:
                    return False

    def wait_ready(self):
        if not self.wait_notification("READY=1", START_AND_STOP):
            raise AssertionError("the service did not become ready (exit code %r):\n%s"
                                 % (self.process.poll(), self.output()))

    def pid(self):
        return self.process.pid

    def stop(self, sig=signal.SIGTERM, timeout=START_AND_STOP):
        """Sends the signal and returns the exit code (None when it did not end in time)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=GIVE_UP):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def _text(self, stream):
        stream.flush()
        with open(stream.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr_text(self):
        return self._text(self.stderr)

    def output(self):
        """The end of what the last start wrote to its standard output and error."""
        if self.process is None:
            return ""
        return (self._text(self.stdout) + self._text(self.stderr))[-4000:]

    def close(self):
        """Kills the program if it still runs; the state directory stays."""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.notify.close()
            self.stdout.close()
            self.stderr.close()

    def cleanup(self):
        if self.own_state and not (ARGS and ARGS.keep):
            shutil.rmtree(self.state, ignore_errors=True)

    def finish(self):
        """Stops the program as the service manager does and removes its own state directory; an
        AssertionError when it did not stop with exit code 0 or the sanitizers of the test build
        reported something."""
        code = self.stop()
        output = self.output()
        self.close()
        self.cleanup()
        if code != 0 or "Sanitizer" in output or "runtime error" in output:
            raise AssertionError("the service ended with %r:\n%s" % (code, output))


def start_host(arguments, env, **user):
    """The test host (vchost) with the driver library after `arguments`, as `user` (Popen's user and
    group arguments) when given; the process and the port it says it listens on."""
    host = subprocess.Popen([ARGS.vchost] + list(arguments) + [ARGS.driver], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **user)
    line = host.stdout.readline()
    if not line:
        raise AssertionError("the host did not start: %s" % host.stderr.read().decode("utf-8", "replace"))
    return host, int(line)


def end_host(host):
    """Kills the test host if it still runs and reaps it."""
    if host is not None:
        if host.poll() is None:
            host.kill()
        host.communicate()


class StateDirTest(unittest.TestCase):
    """A fresh state directory for each test, the service's port set to a free one, and its trace log on."""

    def setUp(self):
        self.state_dir = tempfile.mkdtemp(prefix="orv-e2e-")
        if not ARGS.keep:
            self.addCleanup(shutil.rmtree, self.state_dir, True)
        self.reg = Regtool(self.state_dir)
        self.port = free_port()
        self.reg.set_dword("Port", self.port)
        self.trace_path = os.path.join(self.state_dir, "trace.log")
        self.reg.set_dword("DebugLevel", 15)
        self.reg.set_string("DebugFile", self.trace_path)
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.close()

    def directory_printer(self, name, driver):
        """The driver and a printer of it whose jobs go to a new directory "output" of the state
        directory; that directory."""
        path = os.path.join(self.state_dir, "output")
        os.mkdir(path)
        self.reg.import_text(directory_printer_reg(name, driver, path), self.state_dir)
        return path

    def start_service(self, arguments=()):
        service = Service(self.state_dir, self.port)
        self.services.append(service)
        service.launch(arguments)
        return service

    def connect(self, port=None):
        sock = socket.create_connection(("127.0.0.1", port or self.port), timeout=GIVE_UP)
        self.addCleanup(sock.close)
        return sock

    def trace(self):
        return read_trace(self.trace_path)
