"""Orv32svc with the cloud print service: a connection server beginning with "wss:" makes the pool
open WebSockets over TLS instead of TCP connections. Each registers like a connection-service
connection (client ID, then key, one binary message each) and, after ACK0, carries the print
protocol; every answer of the service is one binary message. The cloud service here is the test's own
(cloud_service.py), over certificates the openssl tool makes at run time; the print protocol's bytes
are print_server.py's."""

import os
import queue
import shutil
import signal
import socket
import struct
import tempfile
import threading
import time
import unittest

import harness
import print_server as ps
from cloud_service import CloudPrintService, ConnectProxy, TokenEndpoint, make_certificates
from print_server import command_header, recv_exact

UID = 0x01020304
KEY = 0xA1B2C3D4
TOKEN = "cloud-token-0123456789abcdef"
AUTH_KEY = r"HKLM\SOFTWARE\kelvoa\Auth"
CMD_GET_PRINTER_PROPS = 17
EVERYTHING = 0x3FA


class CloudTest(harness.StateDirTest):
    @classmethod
    def setUpClass(cls):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("the openssl tool makes the test certificates")
        cls.cert_dir = tempfile.mkdtemp(prefix="orv-cloud-certs-")
        cls.certs = make_certificates(cls.cert_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.cert_dir, True)

    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer("Cloud Printer", "Cloud Driver")
        # The service trusts the test authority as one of the user's roots.
        root_store = os.path.join(self.state_dir, "certstores", "CurrentUser", "ROOT")
        os.makedirs(root_store)
        shutil.copy(self.certs["ca"][0], os.path.join(root_store, "ca.pem"))
        self.tasks = queue.Queue()
        self.results = queue.Queue()
        self.kept = []
        self.addCleanup(lambda: [ws.close() for ws in self.kept])

    def serve(self, registration, ws):
        """Each registered connection waits for the next task (none in time: it is only kept)."""
        # The queues of the service run this connection belongs to: a connection kept from a run the
        # test has stopped must not take the tasks meant for the next run's connections.
        tasks, results = self.tasks, self.results
        self.kept.append(ws)
        ws.sendall(b"\x01")
        start = recv_exact(ws, 1, timeout=10)
        try:
            task = tasks.get(timeout=120)
        except queue.Empty:
            return
        try:
            value = task(ws)
        except Exception as failure:  # the test sees what went wrong instead of a time-out
            value = failure
        # As a print server does after its command: the service's protocol ends with the close.
        ws.close()
        results.put((start, value))

    def start(self, server="wss://127.0.0.1/print", certificate="server", proxy=None, count=1, extra=(), token=TOKEN):
        self.tasks = queue.Queue()
        self.results = queue.Queue()
        self.cloud = CloudPrintService(*self.certs[certificate], self.serve, token=TOKEN)
        self.addCleanup(self.cloud.close)
        for name, value in (("ConnMode", 1), ("ConnPort", self.cloud.port), ("ConnUID", UID), ("ConnAuthKey", KEY),
                            ("ConnKeepAlive", 0), ("ConnWait", 1), ("MinConnectionCount", count),
                            ("MaxConnectionCount", count + 1), ("ConnectionCleanupInterval", 1),
                            ("TrashInterval", 1)):
            self.reg.set_dword(name, value)
        self.reg.set_string("ConnServer", server)
        if proxy is not None:
            self.reg.set_string("ProxyServer", proxy)
        if token is not None:
            self.reg.set_string("AccessToken", token, key=AUTH_KEY)
        for name, value in extra:
            self.reg.set_string(name, value, key=AUTH_KEY)
        self.service = self.start_service()
        self.service.wait_ready()

    def result(self, timeout=harness.GIVE_UP):
        start, value = self.results.get(timeout=timeout)
        self.assertEqual(start, b"\x00", "ACK0 1 starts the print protocol with the start byte")
        if isinstance(value, Exception):
            raise value
        return value

    def printer_id(self):
        def task(ws):
            ws.sendall(command_header(0, ps.CMD_GET_PRINTER_ID_LIST))
            ack = recv_exact(ws, 1)
            _, entries = ps.parse_printer_id_list(ws)
            return ack, entries

        self.tasks.put(task)
        ack, entries = self.result()
        self.assertEqual(ack, b"\x01")
        return {e["name"]: e["id"] for e in entries}["Cloud Printer"]

    def jobs(self, count):
        harness.wait_until(lambda: len(harness.job_files(self.output_dir)) >= count, harness.GIVE_UP)
        return [harness.read(p) for p in harness.job_files(self.output_dir)]

    def stop(self):
        self.assertEqual(self.service.stop(), 0)
        self.assertNotIn(TOKEN, self.trace(), "the bearer token never reaches the log whole")


class CloudMainPathTest(CloudTest):
    def test_upgrade_registration_jobs_list_and_properties(self):
        self.start()
        printer = self.printer_id()
        upgrade = self.cloud.upgrades[0]
        self.assertEqual(upgrade["line"], "GET /print/client HTTP/1.1", "the URL's path with the client suffix")
        self.assertEqual(upgrade["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertEqual(upgrade["headers"]["host"], "127.0.0.1")
        self.assertEqual(upgrade["headers"]["sec-websocket-version"], "13")
        registration, messages = self.cloud.registrations[0]
        self.assertEqual(registration, struct.pack("<II", UID, KEY))
        self.assertEqual(messages, [4, 4], "client ID and key, one binary message each")

        data13 = bytes(range(256)) * 700
        self.tasks.put(lambda ws: ps.job_answers(ws, printer, ps.split(data13, 65536)))
        self.assertEqual(self.result(), [b"\x01"] * (2 + 3))
        self.assertEqual(self.jobs(1), [data13])

        harness.remove_jobs(self.output_dir)
        data7 = b"command seven page\n" * 2000
        self.tasks.put(lambda ws: ps.job_answers(ws, printer, ps.split(data7, 16384), command=ps.CMD_SEND_PRINT_DATA_COMPR))
        self.assertEqual(self.result(), [b"\x01"] * (1 + 3))
        self.assertEqual(self.jobs(1), [data7])

        def properties(ws):
            ws.sendall(command_header(printer, CMD_GET_PRINTER_PROPS, parameter=EVERYTHING))
            ack = recv_exact(ws, 1)
            if ack != b"\x01":
                return ack, None
            length, = struct.unpack("<I", recv_exact(ws, 4))
            return ack, recv_exact(ws, length)

        self.tasks.put(properties)
        ack, body = self.result()
        self.assertEqual(ack, b"\x01", "the property request is answered through the connection's own thread")
        sections, = struct.unpack_from("<I", body, 0)
        self.assertEqual(sections, 6)
        self.stop()

    def test_the_service_never_starts_the_login_tool(self):
        # With no token stored and none to refresh, only a process of an interactive session would
        # start the login tool; the service runs in session 0. The tool would leave a mark.
        marker = os.path.join(self.state_dir, "login-tool-ran")
        tool = os.path.join(self.state_dir, "login.sh")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % marker)
        os.chmod(tool, 0o755)
        self.start(token=None, extra=(("LoginTool", tool),))
        upgrades = self.cloud.wait_upgrades(2)
        self.assertEqual([u.get("status") for u in upgrades[:2]], [401, 401])
        self.assertEqual(upgrades[0]["headers"]["authorization"], "Bearer", "the header is there, the token empty")
        self.assertFalse(os.path.exists(marker), "the login tool ran")
        self.stop()


def file_time(seconds_from_now):
    return int((time.time() + seconds_from_now) * 10 ** 7) + 116444736000000000


class CloudFaultTest(CloudTest):
    def job(self, printer, data, size=65536, frame_size=None, packet_messages=None):
        """A command-13 job of `data` in packets of `size` bytes; each step one message (in frames of
        `frame_size` bytes when given), each packet as the messages `packet_messages(packet)` makes."""
        def task(ws):
            ws.frame_size = frame_size
            if packet_messages is None:
                return ps.job_answers(ws, printer, ps.split(data, size))
            answers = []
            for i, step in enumerate(ps.job_steps(printer, ps.split(data, size))):
                for message in ([step] if i < 2 else packet_messages(step)):
                    ws.sendall(message)
                answers.append(recv_exact(ws, 1))
            return answers

        self.tasks.put(task)
        return self.result(timeout=120)

    def test_framing_and_sizes(self):
        self.start()
        printer = self.printer_id()
        cases = [
            ("a message split across frames", b"framed page\n" * 9000, 65536, 1000, None),
            ("packet header and data in messages of their own", b"parted page\n" * 9000, 20000, None,
             lambda packet: [packet[:10], packet[10:]]),
            # An empty message is nothing to read, not the end of the connection.
            ("an empty message before each packet", b"empty page\n" * 9000, 20000, None, lambda packet: [b"", packet]),
            ("16 MiB in 64 KiB messages", random_bytes(16 * 1024 * 1024), 65000, None, None),
        ]
        for name, data, size, frame_size, packet_messages in cases:
            with self.subTest(name):
                harness.remove_jobs(self.output_dir)
                answers = self.job(printer, data, size, frame_size, packet_messages)
                self.assertEqual(answers, [b"\x01"] * (2 + len(ps.split(data, size))))
                self.assertEqual(self.jobs(1), [data])
        self.stop()

    def test_server_closes_mid_job(self):
        self.start()
        printer = self.printer_id()
        registered = len(self.cloud.registrations)

        def task(ws):
            begin_job(ws, printer, b"cut page\n" * 20000)
            ws.cut()

        self.tasks.put(task)
        self.result()
        # The job is taken back; the pool registers a new connection.
        self.assertTrue(self.cloud.wait_registrations(registered + 1))
        # The new connection serves as the first did.
        self.assertEqual(self.printer_id(), printer)
        self.assertEqual(harness.job_files(self.output_dir), [])
        self.assertIn("OnConnClose", self.trace())
        self.stop()

    def test_refused_upgrade_then_token_refresh(self):
        endpoint = TokenEndpoint(*self.certs["server"], refresh_token="refresh-0123456789abcdefgh",
                                 access_token=TOKEN, new_refresh_token="refresh-new-0123456789abcdef")
        self.addCleanup(endpoint.close)
        # The endpoint refuses first: the stored, stale token goes to the upgrade and is refused.
        wanted = endpoint.refresh_token
        endpoint.refresh_token = "not yet"
        self.reg.run("set", AUTH_KEY, "AcquiredOn", "REG_QWORD", str(file_time(-600)))
        self.reg.run("set", AUTH_KEY, "ExpiresOn", "REG_QWORD", str(file_time(60)))
        self.start(token="stale-token-0123456789abcdef",
                   extra=(("RefreshToken", wanted), ("BaseUrl", "https://127.0.0.1:%d" % endpoint.port)))
        first = self.cloud.wait_upgrades(1)[0]
        self.assertEqual(first["status"], 401)
        self.assertEqual(first["headers"]["authorization"], "Bearer stale-token-0123456789abcdef")
        endpoint.refresh_token = wanted
        self.printer_id()
        self.assertEqual(self.cloud.upgrades[-1]["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertEqual(endpoint.requests[-1]["form"]["grant_type"], "refresh_token")
        trace = self.trace()
        for secret in (wanted, "refresh-new-0123456789abcdef", "stale-token-0123456789abcdef"):
            self.assertNotIn(secret, trace)
        self.stop()

    def test_a_wrong_certificate_ends_the_attempt(self):
        self.start(certificate="other-server")
        upgrades = self.cloud.wait_upgrades(1)
        self.assertIn("failed", upgrades[0], "no upgrade through a server the service does not trust")
        # The certificate check says why, and the attempt ends as a failed TLS handshake.
        self.assertTrue(harness.wait_until(lambda: "websocket error: ssl_handshake" in self.trace(), 10))
        self.assertIn("CertVerifyCertificateChainPolicy yielded PolicyStatus.dwError", self.trace())
        self.assertEqual(self.cloud.registrations, [])
        self.stop()

    def test_through_a_connect_proxy(self):
        for name, credentials in (("without credentials", None), ("with credentials", "proxyuser:proxy-secret-42")):
            with self.subTest(name):
                proxy = ConnectProxy(credentials)
                self.addCleanup(proxy.close)
                named = "http://%s@127.0.0.1:%d" % (credentials, proxy.port) if credentials else \
                    "127.0.0.1:%d" % proxy.port
                self.start(proxy=named)
                self.printer_id()
                request = proxy.requests[0]
                self.assertEqual(request["line"], "CONNECT 127.0.0.1:%d HTTP/1.1" % self.cloud.port)
                if credentials:
                    self.assertIn("proxy-authorization", request["headers"])
                    self.assertNotIn("proxy-secret-42", self.trace())
                self.stop()
                self.services.clear()


class CloudLoadTest(CloudTest):
    def test_ten_cloud_and_ten_tcp_connections_at_once(self):
        self.start(count=10)
        self.assertTrue(self.cloud.wait_registrations(10, timeout=60))
        printer = self.printer_id()
        data = b"load page\n" * 5000
        for _ in range(10):
            self.tasks.put(lambda ws: ps.job_answers(ws, printer, ps.split(data, 16384)))

        def tcp(results):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=harness.GIVE_UP)
            with sock:
                recv_exact(sock, 1)
                results.append(ps.job_answers(sock, printer, ps.split(data, 16384)))

        tcp_results = []
        threads = [threading.Thread(target=tcp, args=(tcp_results,)) for _ in range(10)]
        for t in threads:
            t.start()
        cloud_results = [self.result(timeout=120) for _ in range(10)]
        for t in threads:
            t.join(120)
        expected = [b"\x01"] * (2 + len(ps.split(data, 16384)))
        self.assertEqual(cloud_results, [expected] * 10)
        self.assertEqual(tcp_results, [expected] * 10)
        self.assertEqual(self.jobs(20), [data] * 20)
        self.stop()

    def test_sigterm_during_a_cloud_job_ends_in_order(self):
        self.start()
        printer = self.printer_id()
        started = threading.Event()

        def task(ws):
            begin_job(ws, printer, b"long page\n" * 50000)
            started.set()
            return ps.closed_by_peer(ws, timeout=30)

        self.tasks.put(task)
        self.assertTrue(started.wait(harness.GIVE_UP))
        self.assertEqual(self.service.stop(signal.SIGTERM, timeout=30), 0)
        self.assertTrue(self.result(), "the service closed the WebSocket")
        self.assertEqual(harness.job_files(self.output_dir), [], "the unfinished job is not printed")


def begin_job(ws, printer, data):
    """The command header, the job header and the first of several packets, each answered."""
    for step in ps.job_steps(printer, ps.split(data, 65536))[:3]:
        ws.sendall(step)
        recv_exact(ws, 1)


def random_bytes(count):
    import random
    return random.Random(7).randbytes(count)


if __name__ == "__main__":
    harness.main()
