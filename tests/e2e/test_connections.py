"""Connections end to end: Orv32svc on a fresh state directory with a directory printer, against print
servers that open many connections at once, that go silent in the middle of an exchange, or that fill
the descriptors the service may have.

    test_connections.py --orv32svc PATH --regtool PATH [--example-reg PATH] [--keep] [unittest options]
"""

import errno
import os
import random
import resource
import selectors
import socket
import time
import unittest

import harness
import print_server as ps
from print_server import closed_by_peer
from harness import EXAMPLE_PRINTER, Service, job_files, read, spool_files, wait_until

# Only keeps a broken test from hanging; nothing is measured against it.
GIVE_UP = 120.0


class RunningService:
    """A service with the example printer printing into a directory of its state directory."""

    def __init__(self, values=(), preexec_fn=None, environment=None):
        self.service = Service(environment=environment)
        self.service.start(values)
        self.out = self.service.printer_directory(EXAMPLE_PRINTER, "out")
        self.service.run(preexec_fn)
        self.port = self.service.port
        self.printer = ps.printer_ids(self.port)[EXAMPLE_PRINTER]

    def stop(self):
        self.service.finish()

    def printed(self, count):
        wait_until(lambda: len(job_files(self.out)) >= count, GIVE_UP)
        return sorted(read(p) for p in job_files(self.out))


class Job:
    """One print server's job on a non-blocking socket: the start byte, then command 13, its job header
    and one last packet, each answered by one acknowledgement; the server closes after the last."""

    def __init__(self, port, printer, data):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.steps = [ps.command_header(printer, ps.CMD_SEND_PRINT_DATA_COMPREX), ps.job_header(), ps.packet(0, data)]
        self.outgoing = b""
        self.answers = []
        self.failure = None
        self.done = False
        result = self.sock.connect_ex(("127.0.0.1", port))
        if result not in (0, errno.EINPROGRESS):
            self.finish("connect failed: %s" % os.strerror(result))

    def finish(self, failure=None):
        self.failure = failure
        self.done = True
        self.sock.close()

    def events(self):
        return selectors.EVENT_READ | (selectors.EVENT_WRITE if self.outgoing else 0)

    def on_readable(self):
        try:
            received = self.sock.recv(16)
        except BlockingIOError:
            return
        except OSError as e:
            self.finish("receive failed: %s" % e)
            return
        if not received:
            self.finish("the service closed after %r" % self.answers)
            return
        for byte in received:
            self.answers.append(byte)
            if byte != (0 if len(self.answers) == 1 else ps.ACK_OK):
                self.finish("answers %r" % self.answers)
                return
            if not self.steps:
                self.finish()
                return
            self.outgoing += self.steps.pop(0)

    def on_writable(self):
        try:
            sent = self.sock.send(self.outgoing)
        except BlockingIOError:
            return
        except OSError as e:
            self.finish("send failed: %s" % e)
            return
        self.outgoing = self.outgoing[sent:]


def run_jobs(jobs):
    """Drives the jobs until every one has ended or the bound has run out."""
    selector = selectors.DefaultSelector()
    registered = {}
    for job in jobs:
        if not job.done:
            registered[job] = job.events()
            selector.register(job.sock, job.events(), job)
    deadline = time.monotonic() + GIVE_UP
    while registered and time.monotonic() < deadline:
        for key, mask in selector.select(timeout=1.0):
            job = key.data
            if mask & selectors.EVENT_WRITE:
                job.on_writable()
            if not job.done and mask & selectors.EVENT_READ:
                job.on_readable()
            if job.done:
                selector.unregister(key.fileobj)
                del registered[job]
            elif job.events() != registered[job]:
                registered[job] = job.events()
                selector.modify(job.sock, job.events(), job)
    for job in registered:
        job.finish("no end within the bound after %r" % job.answers)
    selector.close()


class ManyServersAtOnce(unittest.TestCase):
    def setUp(self):
        self.running = RunningService()

    def tearDown(self):
        self.running.stop()

    def test_five_hundred_jobs_started_at_once_all_print(self):
        datas = [(b"job %04d " % i) * (100 + i) for i in range(500)]
        # Every connect is under way before the service has accepted the first of them.
        jobs = [Job(self.running.port, self.running.printer, data) for data in datas]
        run_jobs(jobs)
        failures = [(i, job.failure) for i, job in enumerate(jobs) if job.failure]
        self.assertEqual(failures[:5], [], "%d of %d jobs failed" % (len(failures), len(jobs)))
        self.assertEqual(self.running.printed(len(datas)), sorted(datas))


def still_open(sock):
    """Whether the service has neither closed the connection nor sent anything on it."""
    sock.setblocking(False)
    try:
        sock.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


class SilentServers(unittest.TestCase):
    KEEP_ALIVE = 2

    def setUp(self):
        self.running = RunningService([("ConnKeepAlive", "REG_DWORD", str(self.KEEP_ALIVE))])

    def tearDown(self):
        self.running.stop()

    def connect(self):
        c = ps.Connection(self.running.port)
        self.assertEqual(c.start_byte, 0)
        return c

    def test_a_connection_silent_in_the_middle_of_an_exchange_is_closed_and_its_job_taken_back(self):
        printer = self.running.printer
        rng = random.Random(5)
        first = ps.packet(1, bytes(rng.randrange(256) for _ in range(20000)))
        second = ps.packet(0, bytes(rng.randrange(256) for _ in range(20000)))
        job = ps.command_header(printer, ps.CMD_SEND_PRINT_DATA_COMPREX)
        # The steps of each exchange: what the server sends, and how many answer bytes it then reads
        # (acknowledgements, and the four bytes of the packet size) before its next step.
        exchanges = {
            "half a command header": [(ps.command_header(printer, ps.CMD_GET_PRINTER_ID_LIST)[:17], 0)],
            "half a job header": [(job, 1), (ps.job_header()[:5], 0)],
            "a job cut in its second packet": [(job, 1), (ps.job_header(), 1), (first, 1),
                                               (second[:len(second) // 2], 0)],
            "an HTTP request without its end": [(b"GET / HTTP/1.0\r\nHost: printer\r\n", 0)],
            "an answered command the server does not close after": [
                (ps.command_header(printer, ps.CMD_QUERY_PK_SIZE), 5)],
        }
        # Waits for its first command from before the others began: it is kept all along.
        waiting = self.connect()
        connections = {}
        for name, steps in exchanges.items():
            c = self.connect()
            for piece, answer_bytes in steps:
                c.send(piece)
                if answer_bytes:
                    self.assertEqual(c.read(1), bytes([ps.ACK_OK]), name)
                    c.read(answer_bytes - 1)
            connections[name] = c
        self.assertTrue(wait_until(lambda: spool_files(self.running.out), 30), "the job is being spooled")
        for name, c in connections.items():
            with self.subTest(name):
                self.assertTrue(closed_by_peer(c.sock), "the silent connection stays open")
            c.close()
        self.assertTrue(still_open(waiting.sock), "the connection waiting for its first command was closed")
        waiting.close()
        # What the cut job had written is gone; nothing was printed.
        self.assertTrue(wait_until(lambda: not spool_files(self.running.out), 30), "the cut job's spool file stays")
        self.assertEqual(job_files(self.running.out), [])
        # The service goes on serving.
        data = b"after the silent ones " * 100
        self.assertEqual(ps.send_job(self.running.port, printer, data), [ps.ACK_OK, ps.ACK_OK])
        self.assertEqual(self.running.printed(1), [data])


def open_file_limit(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def limits_of(pid):
    """Soft and hard limit of open files of the process, from /proc."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                fields = line.split()
                return int(fields[3]), int(fields[4])
    raise AssertionError("no open-file limit for %d" % pid)


class DescriptorLimit(unittest.TestCase):
    def test_the_service_raises_its_soft_limit_to_the_hard_one(self):
        hard = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], 512)
        running = RunningService(preexec_fn=open_file_limit(64, hard))
        try:
            self.assertEqual(limits_of(running.service.pid()), (hard, hard))
        finally:
            running.stop()

    def test_a_service_filled_to_its_limit_serves_again_once_the_servers_go(self):
        limit = 64
        # The sanitizers of the test build test memory for their type check through a pipe; with no
        # descriptor free that fails and reads as a fault of the program, so that check is off here.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "no-descriptor.supp")
        running = RunningService(preexec_fn=open_file_limit(limit, limit),
                                 environment={"UBSAN_OPTIONS": "suppressions=" + suppressions})
        try:
            # More idle connections than the service has descriptors for; each waits for its first command.
            idle = []
            for _ in range(2 * limit):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", running.port))
                idle.append(s)
            # Those the service took get their start byte; the others wait in its backlog.
            selector = selectors.DefaultSelector()
            for s in idle:
                selector.register(s, selectors.EVENT_READ)
            started = set()
            deadline = time.monotonic() + GIVE_UP
            while time.monotonic() < deadline and len(started) < len(idle):
                ready = selector.select(timeout=2.0)
                if not ready and started:
                    break  # the service takes no more
                for key, _ in ready:
                    started.add(key.fileobj)
                    selector.unregister(key.fileobj)
            selector.close()
            self.assertGreater(len(started), 0, "no connection was taken")
            self.assertLess(len(started), len(idle), "the limit was never reached")
            for s in idle:
                s.close()
            data = b"after the crowd " * 200
            self.assertEqual(ps.send_job(running.port, running.printer, data), [ps.ACK_OK, ps.ACK_OK])
            self.assertEqual(running.printed(1), [data])
        finally:
            running.stop()


if __name__ == "__main__":
    harness.main()
