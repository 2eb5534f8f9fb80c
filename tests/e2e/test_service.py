"""Orv32svc as the service: started in the foreground on a fresh state directory with a directory
printer, it answers a print server on its port, prints a job, and stops in order on SIGTERM and
SIGINT with exit code 0, leaving a registry that regtool reads; on a busy port it does not start; a
registry that others could read is made private and said so."""

import os
import signal
import socket
import stat
import time

import harness
import print_server as ps
from print_server import command_header, recv_exact


PRINTER = "E2E Directory Printer"
DRIVER = "E2E Driver"


class ServiceTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer(PRINTER, DRIVER)

    def printer_ids(self):
        sock = self.connect()
        self.assertEqual(recv_exact(sock, 1), b"\x00", "the start byte")
        sock.sendall(command_header(0, 2))
        self.assertEqual(recv_exact(sock, 1), b"\x01", "the command's acknowledgement")
        return ps.parse_printer_id_list(sock)

    def test_answers_a_print_server_with_the_printer_id_list(self):
        service = self.start_service()
        service.wait_ready()
        default, entries = self.printer_ids()
        self.assertEqual([(e["name"], e["driver"]) for e in entries], [(PRINTER, DRIVER)])
        self.assertGreater(entries[0]["id"], 0)
        self.assertEqual(service.stop(), 0)

    def test_the_printer_keeps_its_id_across_a_restart_and_the_registry_shows_the_list(self):
        service = self.start_service()
        service.wait_ready()
        _, first = self.printer_ids()
        self.assertEqual(service.stop(), 0)

        exported = self.reg.export_text(harness.CLIENT_KEY, self.state_dir)
        printer_value = '"PName_%d"="%s,1"' % (first[0]["id"], PRINTER)
        self.assertIn(printer_value, exported)

        again = self.start_service()
        again.wait_ready()
        _, second = self.printer_ids()
        self.assertEqual(second[0]["id"], first[0]["id"])
        self.assertEqual(again.stop(), 0)

    def test_prints_a_job(self):
        service = self.start_service()
        service.wait_ready()
        _, entries = self.printer_ids()
        sock = self.connect()
        self.assertEqual(recv_exact(sock, 1), b"\x00")
        pages = [b"%!PS first page\n" * 200, b"second page\n" * 300]
        answers = ps.job_answers(sock, entries[0]["id"], pages)
        self.assertEqual(answers, [b"\x01"] * (2 + len(pages)))
        sock.close()

        deadline = time.monotonic() + harness.GIVE_UP
        while not harness.job_files(self.output_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        files = harness.job_files(self.output_dir)
        self.assertEqual(len(files), 1, files)
        with open(files[0], "rb") as job:
            self.assertEqual(job.read(), b"".join(pages))
        self.assertEqual(service.stop(), 0)

    def test_says_where_it_listens_its_state_and_its_trace_in_one_line(self):
        service = self.start_service()
        service.wait_ready()
        lines = [l for l in service.stderr_text().splitlines() if l.startswith("Orv32svc: ")]
        self.assertEqual(len(lines), 1, service.stderr_text())
        self.assertRegex(lines[0], r"^Orv32svc: listening on 0\.0\.0\.0:%d( \[::\]:%d)?; " % (self.port, self.port))
        self.assertIn("; state directory %s;" % self.state_dir, lines[0])
        self.assertTrue(lines[0].endswith("; trace file %s (DebugLevel 0xf)" % self.trace_path), lines[0])
        self.assertEqual(service.stop(), 0)

    def test_a_registry_left_readable_by_others_is_made_private_and_said_so(self):
        # As an earlier version left it under the usual umask: the tokens in it readable by everyone.
        database = os.path.join(self.state_dir, "registry.db")
        for path in (database, database + "-wal", database + "-shm"):
            if os.path.exists(path):
                os.chmod(path, 0o644)
        service = self.start_service()
        service.wait_ready()
        expected = "%s was readable by group or others (mode 0644); made private (mode 0600)" % database
        self.assertIn("Orv32svc: " + expected + "\n", service.stderr_text())
        self.assertIn(expected, self.trace())
        for path in (database, database + "-wal", database + "-shm"):
            if os.path.exists(path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.assertEqual(service.stop(), 0)

    def test_stops_in_order_on_sigterm_and_sigint(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                service = self.start_service()
                service.wait_ready()
                idle = self.connect()
                self.assertEqual(recv_exact(idle, 1), b"\x00")
                self.assertEqual(service.stop(sig), 0, service.stderr_text())
                self.assertTrue(service.wait_notification("STOPPING=1", timeout=1))
                self.assertTrue(ps.closed_by_peer(idle), "an open connection ends with the service")
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
        trace = self.trace()
        self.assertIn("stop requested", trace)
        self.assertIn("the printer list's workers have stopped", trace)
        self.assertIn("service stopped", trace)

    def test_a_busy_port_fails_the_start_with_a_clear_message(self):
        busy = []
        for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            try:
                sock = socket.socket(family, socket.SOCK_STREAM)
                if family == socket.AF_INET6:
                    sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                sock.bind((address, self.port))
                sock.listen(1)
                busy.append(sock)
            except OSError:
                sock.close()
        self.addCleanup(lambda: [s.close() for s in busy])
        service = self.start_service()
        code = service.wait_exit()
        self.assertIsNotNone(code, "the service ends by itself")
        self.assertNotEqual(code, 0)
        err = service.stderr_text()
        self.assertIn("The specified TCP port is already occupied by an application. Port number: %d" % self.port, err)
        self.assertIn("Service start failed", err)
        self.assertRegex(err, r"Orv32svc: not listening; could not listen on 0\.0\.0\.0:%d" % self.port)
        self.assertFalse(service.wait_notification("READY=1", timeout=0.5))


if __name__ == "__main__":
    harness.main()
