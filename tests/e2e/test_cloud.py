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
        """Each registered connection takes the next task (none: it is only accepted and kept)."""
        self.kept.append(ws)
        ws.sendall(b"\x01")
        start = recv_exact(ws, 1, timeout=10)
        try:
            task = self.tasks.get_nowait()
        except queue.Empty:
            return
        try:
            value = task(ws)
        except Exception as failure:  # the test sees what went wrong instead of a time-out
            value = failure
        # As a print server does after its command: the service's protocol ends with the close.
        ws.close()
        self.results.put((start, value))

    def start(self, server="wss://127.0.0.1/print", certificate="server", proxy=None, count=1, extra=(), token=TOKEN):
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


if __name__ == "__main__":
    harness.main()
