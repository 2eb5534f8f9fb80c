"""Support for the end-to-end tests of Orv32svc: a fresh state directory per test, the registry set
through the built regtool, the service started as a foreground process, and peers that speak the
print protocol and the connection service's bytes as the protocol's description gives them. Nothing
here uses the code under test to produce what a test checks.

Each test program takes the built programs' paths on its command line:
    python3 test_x.py --orv32svc PATH --regtool PATH [unittest arguments]
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The print protocol's bytes as the job tests' print server writes them.
from print_server import command_header, job_header, packet  # noqa: E402
from service import job_files  # noqa: E402

CLIENT_KEY = r"HKLM\SOFTWARE\Orvalis\Client"
# Only keeps a broken test from hanging; no test measures against it.
GIVE_UP = 30.0

PROGRAMS = {}


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    known, rest = parser.parse_known_args()
    PROGRAMS["orv32svc"] = os.path.abspath(known.orv32svc)
    PROGRAMS["regtool"] = os.path.abspath(known.regtool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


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


def recv_exact(sock, count, timeout=GIVE_UP):
    """Exactly `count` bytes, or what came before the peer closed or the time ran out."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            piece = sock.recv(count - len(data))
        except socket.timeout:
            break
        except OSError:
            break
        if not piece:
            break
        data += piece
    return data


def closed_by_peer(sock, timeout=GIVE_UP):
    """Whether the peer ends the stream within the time (bytes before the end are read and dropped)."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            piece = sock.recv(4096)
        except socket.timeout:
            return False
        except OSError:
            return True
        if not piece:
            return True


def parse_printer_id_list(sock):
    """Reads an UTF-8 printer-ID list: u32 size of what follows, u16 entry count, u16 default ID, then
    entries of a 12-byte ID text, an 8-byte class, a u16 size and that many bytes of NUL-ended texts
    (name, driver, empty, vendor, empty)."""
    head = recv_exact(sock, 8)
    if len(head) != 8:
        raise AssertionError("printer-ID list header cut short: %r" % head)
    size, count, default = struct.unpack("<IHH", head)
    body = recv_exact(sock, size - 4)
    if len(body) != size - 4:
        raise AssertionError("printer-ID list cut short")
    entries = []
    at = 0
    for _ in range(count):
        printer_id = body[at:at + 12].split(b"\0")[0].decode("ascii")
        printer_class = body[at + 12:at + 20].split(b"\0")[0].decode("utf-8")
        (variable,) = struct.unpack("<H", body[at + 20:at + 22])
        texts = body[at + 22:at + 22 + variable].split(b"\0")
        entries.append({"id": int(printer_id), "class": printer_class,
                        "name": texts[0].decode("utf-8"), "driver": texts[1].decode("utf-8")})
        at += 22 + variable
    if at != len(body):
        raise AssertionError("printer-ID list has %d bytes after its entries" % (len(body) - at))
    return default, entries


def send_job(sock, printer_id, pieces):
    """Sends a raw job with command 13 after the start byte was read. Answers the acknowledgements as a
    list: command, job header, then one per packet (the last packet has sequence number 0)."""
    answers = []
    sock.sendall(command_header(printer_id, 13))
    answers.append(recv_exact(sock, 1))
    if answers[-1] != b"\x01":
        return answers
    sock.sendall(job_header())
    answers.append(recv_exact(sock, 1))
    if answers[-1] != b"\x01":
        return answers
    for index, data in enumerate(pieces):
        sequence = 0 if index == len(pieces) - 1 else index + 1
        sock.sendall(packet(sequence, data))
        answers.append(recv_exact(sock, 1))
        if answers[-1] != b"\x01":
            break
    return answers


class Regtool:
    def __init__(self, state_dir):
        self.env = dict(os.environ, ORV_STATE_DIR=state_dir)

    def run(self, *arguments, check=True):
        result = subprocess.run([PROGRAMS["regtool"]] + list(arguments), env=self.env, capture_output=True,
                                text=True, timeout=GIVE_UP)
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
        with open(path, "rb") as exported:
            raw = exported.read()
        return raw.decode("utf-16")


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


class ServiceProcess:
    """Orv32svc started in the foreground on a state directory, as a systemd unit starts it; its
    systemd notifications are received on a socket of the test's own."""

    started = 0

    def __init__(self, state_dir, arguments=()):
        ServiceProcess.started += 1
        self.state_dir = state_dir
        self.name = "service%d" % ServiceProcess.started
        self.notify_path = os.path.join(state_dir, self.name + ".notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.notifications = []
        self.stdout = open(os.path.join(state_dir, self.name + ".stdout"), "wb")
        self.stderr = open(os.path.join(state_dir, self.name + ".stderr"), "wb")
        env = dict(os.environ, ORV_STATE_DIR=state_dir, NOTIFY_SOCKET=self.notify_path)
        self.process = subprocess.Popen([PROGRAMS["orv32svc"]] + list(arguments), env=env, stdout=self.stdout,
                                        stderr=self.stderr, stdin=subprocess.DEVNULL)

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
        if not self.wait_notification("READY=1"):
            raise AssertionError("the service did not become ready; stderr: %s" % self.stderr_text())

    def stop(self, sig=signal.SIGTERM, timeout=GIVE_UP):
        """Sends the signal and returns the exit code (None when it did not end in time)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_exit(self, timeout=GIVE_UP):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stderr_text(self):
        self.stderr.flush()
        with open(os.path.join(self.state_dir, self.name + ".stderr"), "rb") as err:
            return err.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.notify.close()
        self.stdout.close()
        self.stderr.close()


def read_trace(path):
    """The trace file (UTF-16LE with a byte-order mark) as text; empty when there is none."""
    try:
        with open(path, "rb") as trace:
            raw = trace.read()
    except FileNotFoundError:
        return ""
    return raw.decode("utf-16", "replace")


class StateDirTest(unittest.TestCase):
    """A fresh state directory for each test, the service's port set to a free one, and its trace log on."""

    def setUp(self):
        self.state_dir = tempfile.mkdtemp(prefix="orv-e2e-")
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

    def start_service(self, arguments=()):
        service = ServiceProcess(self.state_dir, arguments)
        self.services.append(service)
        return service

    def connect(self, port=None):
        sock = socket.create_connection(("127.0.0.1", port or self.port), timeout=GIVE_UP)
        self.addCleanup(sock.close)
        return sock

    def trace(self):
        return read_trace(self.trace_path)


class FakeConnectionService:
    """The connection service: listens on a port; for every connection the client opens, reads its
    8-byte registration and hands the socket to `on_registered` (registration bytes, socket) on a
    thread of its own. Connections and registrations are kept for the test to look at. Another loopback
    address as `host` lets two of them share a port."""

    def __init__(self, on_registered, port=None, host="127.0.0.1"):
        self.on_registered = on_registered
        self.host = host
        self.port = port or free_port()
        self.registrations = []
        self.lock = threading.Condition()
        self.sockets = []
        self.listener = None
        self.thread = None
        self.running = False
        self.up()

    def up(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.host, self.port))
        self.listener.listen(16)
        self.running = True
        self.thread = threading.Thread(target=self._accept, args=(self.listener,), daemon=True)
        self.thread.start()

    def down(self):
        """Stops listening and drops every connection, as a service that went away."""
        self.running = False
        listener, self.listener = self.listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if self.thread is not None:
            self.thread.join(GIVE_UP)
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
            self.sockets = []

    def _accept(self, listener):
        while self.running:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        registration = recv_exact(sock, 8, timeout=10)
        with self.lock:
            self.registrations.append(registration)
            self.lock.notify_all()
        if len(registration) == 8:
            try:
                self.on_registered(registration, sock)
            except (OSError, AssertionError):
                # A connection cut by the client's stop while a behaviour still talked on it.
                pass

    def wait_registrations(self, count, timeout=GIVE_UP):
        with self.lock:
            return self.lock.wait_for(lambda: len(self.registrations) >= count, timeout)

    def close(self):
        self.down()
