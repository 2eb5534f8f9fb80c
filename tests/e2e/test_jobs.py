"""Print jobs end to end: Orv32svc on a fresh state directory with directory printers, and a test print
server that sends jobs of commands 13, 7 and 1. What a printer's directory receives must be exactly the
uncompressed data of each job that ended normally, and nothing of one that did not.

    test_jobs.py --orv32svc PATH --regtool PATH [--example-reg PATH] [--keep] [unittest options]
"""

import io
import os
import random
import threading
import unittest
import struct
import zipfile

import harness
import print_server as ps
from harness import EXAMPLE_PRINTER, Service, job_files, read, remove_jobs, spool_files, wait_until


def payload(size, seed):
    """Printer data that compresses as real jobs do: repeated runs with some noise."""
    rng = random.Random(seed)
    words = [bytes(rng.randrange(32, 127) for _ in range(rng.randrange(3, 12))) for _ in range(64)]
    out = bytearray()
    while len(out) < size:
        out += words[rng.randrange(64)] + bytes([rng.randrange(256)]) * rng.randrange(0, 3)
    return bytes(out[:size])


class JobsEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.service.start()
        cls.out = cls.service.printer_directory(EXAMPLE_PRINTER, "out")
        cls.cancel_dir = cls.service.printer_directory("Cancelled", "cancel")
        cls.service.directory_printer("Refusing", os.path.join(cls.service.state, "no-such-directory"))
        cls.service.run()
        ids = ps.printer_ids(cls.service.port)
        cls.ids = ids
        cls.printer = ids[EXAMPLE_PRINTER]

    @classmethod
    def tearDownClass(cls):
        # A clean stop, and no report of the sanitizers the test build runs with.
        cls.service.finish()

    def setUp(self):
        remove_jobs(self.out)

    def printed(self, count=1, directory=None):
        """The contents of the directory's finished jobs, once there are `count` of them."""
        directory = directory or self.out
        wait_until(lambda: len(job_files(directory)) >= count, 60)
        return sorted(read(p) for p in job_files(directory))

    def assert_nothing_printed(self, directory=None):
        directory = directory or self.out
        self.assertTrue(wait_until(lambda: not spool_files(directory), 30), "the aborted job's spool file stays")
        self.assertEqual(job_files(directory), [])

    # ---- Jobs that print

    def test_multi_packet_job_with_code_page_names(self):
        data = payload(300000, 1)
        acks = ps.send_job(self.service.port, self.printer, data, 65536,
                           ps.job_header(user="j\u00fcrgen", document="Bericht f\u00fcr M\u00e4rz"))
        self.assertEqual(acks, [ps.ACK_OK] * 6)
        self.assertEqual(self.printed(), [data])

    def test_job_header_v2_with_utf8_names(self):
        data = payload(70000, 2)
        header = ps.job_header(user="?", document="?", utf8_user="\u00e9ric", utf8_document="\u20ac \u65e5\u672c")
        acks = ps.send_job(self.service.port, self.printer, data, 30000, header)
        self.assertEqual(acks, [ps.ACK_OK] * 4)
        self.assertEqual(self.printed(), [data])

    def test_command_7_job_without_job_header(self):
        data = payload(100000, 3)
        acks = ps.send_job(self.service.port, self.printer, data, 40000, command=ps.CMD_SEND_PRINT_DATA_COMPR)
        self.assertEqual(acks, [ps.ACK_OK] * 3)
        self.assertEqual(self.printed(), [data])

    def test_job_of_one_empty_packet(self):
        acks = ps.send_job(self.service.port, self.printer, b"", 65536)
        self.assertEqual(acks, [ps.ACK_OK, ps.ACK_OK])
        self.assertEqual(self.printed(), [b""])

    def test_command_1_zipped_file(self):
        for version in (2, 1):
            with self.subTest(version=version):
                remove_jobs(self.out)
                data = payload(54321, 10 + version)
                buffer = io.BytesIO()
                with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
                    z.writestr("../../job.prn", data)
                acks = ps.send_file(self.service.port, self.printer, buffer.getvalue(), version=version)
                self.assertEqual(acks, [ps.ACK_OK, ps.ACK_OK])
                # Printed once the print server has closed.
                self.assertEqual(self.printed(), [data])

    def test_fifty_jobs_at_once(self):
        jobs = [payload(150000 + 997 * i, 100 + i) for i in range(50)]
        results = [None] * len(jobs)

        def send(i):
            results[i] = ps.send_job(self.service.port, self.printer, jobs[i], 32768)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for data, acks in zip(jobs, results):
            self.assertEqual(acks, [ps.ACK_OK] * (1 + -(-len(data) // 32768)))
        self.assertEqual(self.printed(len(jobs)), sorted(jobs))

    # ---- Jobs that do not print

    def test_wrong_printer_id(self):
        wrong = max(self.ids.values()) + 1000
        acks = ps.send_job(self.service.port, wrong, payload(1000, 4), 65536)
        self.assertEqual(acks, [ps.ACK_OK, ps.ACK_ERROR])
        self.assert_nothing_printed()

    def test_corrupt_packet(self):
        with ps.Connection(self.service.port) as c:
            c.send(ps.command_header(self.printer, ps.CMD_SEND_PRINT_DATA_COMPREX))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.job_header())
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.packet(1, payload(20000, 5)))
            self.assertEqual(c.ack(), ps.ACK_OK)
            bad = bytearray(ps.packet(0, payload(20000, 6)))
            bad[10 + len(bad) // 3] ^= 0xA5
            c.send(bytes(bad))
            self.assertEqual(c.ack(), ps.ACK_ERROR)
        self.assert_nothing_printed()

    def test_connection_cut_in_the_middle_of_a_packet(self):
        c = ps.Connection(self.service.port)
        c.send(ps.command_header(self.printer, ps.CMD_SEND_PRINT_DATA_COMPREX))
        self.assertEqual(c.ack(), ps.ACK_OK)
        c.send(ps.job_header())
        self.assertEqual(c.ack(), ps.ACK_OK)
        c.send(ps.packet(1, payload(50000, 7)))
        self.assertEqual(c.ack(), ps.ACK_OK)
        self.assertTrue(wait_until(lambda: spool_files(self.out)), "the job is being spooled")
        second = ps.packet(0, payload(50000, 8))
        c.send(second[:len(second) // 2])
        c.cut()
        self.assert_nothing_printed()

    def test_packet_above_the_bound_is_refused_at_its_header(self):
        with ps.Connection(self.service.port) as c:
            c.send(ps.command_header(self.printer, ps.CMD_SEND_PRINT_DATA_COMPR))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(struct.pack("<HII", 0, 0xFFFFFFF0, 0xFFFFFFF0))
            self.assertEqual(c.ack(), ps.ACK_ERROR)
        self.assert_nothing_printed()

    def test_spooler_refusing_the_job(self):
        acks = ps.send_job(self.service.port, self.ids["Refusing"], payload(1000, 9), 65536)
        self.assertEqual(acks, [ps.ACK_OK, ps.ACK_ERROR])

    def test_job_cancelled_in_the_spooler(self):
        with ps.Connection(self.service.port) as c:
            c.send(ps.command_header(self.ids["Cancelled"], ps.CMD_SEND_PRINT_DATA_COMPREX))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.job_header())
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.packet(1, payload(10000, 11)))
            self.assertEqual(c.ack(), ps.ACK_OK)
            # Taking the job out of the queue: its spool file goes.
            self.assertTrue(wait_until(lambda: spool_files(self.cancel_dir)))
            for path in spool_files(self.cancel_dir):
                os.remove(path)
            c.send(ps.packet(0, payload(10000, 12)))
            self.assertEqual(c.ack(), ps.ACK_CANCELED)
        self.assert_nothing_printed(self.cancel_dir)

    def test_zipped_file_one_byte_short(self):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("job.prn", payload(5000, 13))
        archive = buffer.getvalue()
        with ps.Connection(self.service.port) as c:
            c.send(ps.command_header(self.printer, ps.CMD_SEND_DRUCKDATA, length=len(archive)))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(archive[:-1])
        self.assert_nothing_printed()


class JobsWhenTheServiceStops(unittest.TestCase):
    def test_stop_while_packets_are_written(self):
        # Jobs whose packets are being written when the service is told to stop: it stops cleanly,
        # and what its printer holds afterwards is whole jobs only.
        service = Service()
        try:
            service.start()
            out = service.printer_directory(EXAMPLE_PRINTER, "out")
            service.run()
            printer = ps.printer_ids(service.port)[EXAMPLE_PRINTER]
            jobs = [payload(600000 + 1009 * i, 500 + i) for i in range(16)]
            answered = threading.Event()

            def send(data):
                try:
                    with ps.Connection(service.port) as c:
                        c.send(ps.command_header(printer, ps.CMD_SEND_PRINT_DATA_COMPREX))
                        c.ack()
                        c.send(ps.job_header())
                        c.ack()
                        for at in range(0, len(data), 16384):
                            c.send(ps.packet(0 if at + 16384 >= len(data) else at // 16384 + 1, data[at:at + 16384]))
                            c.ack()
                            answered.set()
                except (OSError, EOFError, IndexError, ValueError):
                    pass  # the service stopped in the middle of the job

            threads = [threading.Thread(target=send, args=(data,)) for data in jobs]
            for t in threads:
                t.start()
            self.assertTrue(answered.wait(60), "no packet was answered")
            code = service.stop()
            output = service.output()
            for t in threads:
                t.join()
            self.assertEqual(code, 0, output)
            self.assertNotIn("Sanitizer", output)
            self.assertEqual(spool_files(out), [])
            for path in job_files(out):
                self.assertIn(read(path), jobs)
        finally:
            service.close()
            service.cleanup()


if __name__ == "__main__":
    harness.main()
