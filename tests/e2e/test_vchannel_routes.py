"""Every route of the virtual channel driver, end to end: the test host (vchost) loads QVClnICA and
plays the server's end of 'VEVEZER' on a port of its own, once per route: the loopback stream to
Orv32svc's print port, the in-process print client library (single- and multi-session), and a nested
session whose outer print channel leads to the print port. The libraries are the platform's doubles.
A job sent through each route must print byte for byte; in the nested session the requests on
'ZURERAV' must be answered with the frames of the documented layout, built here; and a host that
refuses output room for a while must still get every answer.

    test_vchannel_routes.py --orv32svc PATH --regtool PATH --vchost PATH --driver PATH [--example-reg PATH]
"""

import os
import random
import struct
import unittest

import harness
import print_server as ps
from harness import EXAMPLE_PRINTER, Service, job_files, read, wait_until

DRIVER_KEY = r"HKLM\SOFTWARE\Orvalis\QVClnICA"
# Each route and a line of the driver's log that only its choice writes.
PRINT_ROUTES = (
    ("tcp", "Orvalis TCP Client stream initialized"),
    ("dll", "Default Orvalis Client stream initialized"),
    ("dll-multi", "Orvalis Client supports multiple sessions"),
    ("nested", "Session-In-Session stream initialized"),
)


def query(echo, info_class, version_and_flags=0x10, frame_type=1):
    """A session query frame in the short form."""
    return struct.pack("<HBBH", 8, version_and_flags, echo, frame_type) + bytes([8, info_class])


def information_reply(echo, data):
    payload = bytes([0x08, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x1D, len(data)]) + data
    return struct.pack("<HBBH", 6 + len(payload), 0x11, echo, 1) + payload


def status_reply(echo, request_header, status):
    payload = bytes([0x0D, len(request_header)]) + request_header + bytes([0x0A]) + struct.pack("<I", status)
    return struct.pack("<HBBH", 6 + len(payload), 0x14, echo, 0xFFFF) + payload


class Routes(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.service.start()
        self.out = self.service.printer_directory(EXAMPLE_PRINTER, "out")
        self.driver_log = os.path.join(self.service.state, "QVClnICA.log")
        self.service.reg("set", DRIVER_KEY, "DebugFile", "REG_SZ", self.driver_log)
        self.service.reg("set", DRIVER_KEY, "DebugLevel", "REG_DWORD", "5")
        self.service.run()
        self.printer = ps.printer_ids(self.service.port)[EXAMPLE_PRINTER]
        self.host = None

    def tearDown(self):
        self.end_host()
        self.service.finish()

    def end_host(self):
        harness.end_host(self.host)
        self.host = None

    def driver_log_text(self):
        """The driver's log file so far: UTF-16LE behind a byte-order mark."""
        if not os.path.exists(self.driver_log):
            return ""
        return read(self.driver_log).decode("utf-16", "replace")

    def relay(self, route, *options):
        """Starts the test host on the route; the port it listens on. The driver's log starts afresh."""
        if os.path.exists(self.driver_log):
            os.remove(self.driver_log)
        arguments = ["--relay", "0", "--route", route]
        if route != "tcp":
            arguments += ["--print-port", str(self.service.port)]
        self.host, port = harness.start_host(arguments + list(options), self.service.env)
        return port

    def print_job(self, port, data, packet_bytes):
        """Sends the job through the host's port; what the printer wrote for it."""
        before = set(job_files(self.out))
        acks = ps.send_job(port, self.printer, data, packet_bytes)
        packets = (len(data) + packet_bytes - 1) // packet_bytes
        self.assertEqual(acks, [ps.ACK_OK] * (packets + 1))
        _, errors = self.host.communicate(timeout=60)
        errors = errors.decode("utf-8", "replace")
        self.assertEqual(self.host.returncode, 0, errors)
        self.assertNotIn("Sanitizer", errors)
        self.host = None
        self.assertTrue(wait_until(lambda: len(set(job_files(self.out)) - before) >= 1, 60))
        new = sorted(set(job_files(self.out)) - before)
        self.assertEqual(len(new), 1)
        return read(new[0])

    def test_a_job_prints_byte_for_byte_over_every_route(self):
        rng = random.Random(11)
        for route, chosen in PRINT_ROUTES:
            with self.subTest(route=route):
                data = bytes(rng.randrange(256) for _ in range(120000))
                port = self.relay(route)
                self.assertEqual(self.print_job(port, data, 40000), data)
                log = self.driver_log_text()
                self.assertIn(chosen, log)
                for _, other in PRINT_ROUTES:
                    if other != chosen and not (route == "dll-multi" and other.startswith("Default")):
                        self.assertNotIn(other, log)

    def test_a_host_short_of_output_room_still_gets_every_answer(self):
        rng = random.Random(12)
        for route in ("tcp", "dll"):
            with self.subTest(route=route):
                data = bytes(rng.randrange(256) for _ in range(60000))
                port = self.relay(route, "--refuse-room", "3")
                self.assertEqual(self.print_job(port, data, 8000), data)
                self.assertIn("OutBufReserve for ", self.driver_log_text(), "the host did refuse")

    def test_the_nested_session_answers_its_requests(self):
        client = "THIN07"
        name = (client + "\0").encode("utf-16-le")
        version2 = struct.pack("<HBBH", 8, 0x20, 9, 1)
        cases = [
            ("client name", query(3, 10), information_reply(3, name)),
            ("two frames in one arrival", query(4, 10) + query(5, 10),
             information_reply(4, name) + information_reply(5, name)),
            ("version 2", version2 + bytes([8, 10]), status_reply(9, version2, 2)),
            ("unknown type", query(6, 10, frame_type=2), status_reply(6, struct.pack("<HBBH", 8, 0x10, 6, 2), 1)),
        ]
        options = ["--client-name", client]
        for _, request, _ in cases:
            options += ["--request", request.hex()]
        port = self.relay("nested", *options)
        for what, _, expected in cases:
            with self.subTest(case=what):
                line = self.host.stdout.readline().decode("ascii").split()
                self.assertEqual(line[0], "reply")
                self.assertEqual(bytes.fromhex(line[1] if len(line) > 1 else ""), expected)
        data = bytes(range(256)) * 100
        self.assertEqual(self.print_job(port, data, 10000), data, "and the print channel still carries a job")


if __name__ == "__main__":
    harness.main()
