"""EMF jobs end to end: Orv32svc with the test's preview component (tests/e2e/preview, registered
under the component's App Paths entry) receives the EMF data of a job exactly, in the job's order, and
the print server gets its acknowledgements as the synchronous component allows: one for each packet,
the last once the job is complete. Without a component the job is refused at its job header.

    test_preview.py --orv32svc PATH --regtool PATH --preview PATH [--example-reg PATH] [--keep]
"""

import os
import random
import unittest

import harness
import print_server as ps
from harness import EXAMPLE_PRINTER, Service, read, wait_until

APP_PATH_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\vuvove.dll"


def emf_data(size, seed):
    rng = random.Random(seed)
    return b"\0" + bytes(rng.randrange(256) for _ in range(size))


class PreviewWithComponent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.component_dir = None
        cls.service = Service()
        cls.component_dir = os.path.join(cls.service.state, "preview")
        os.mkdir(cls.component_dir)
        cls.service.env["ORV_TEST_PREVIEW_DIR"] = cls.component_dir
        cls.service.start()
        cls.service.reg("set", APP_PATH_KEY, "", "REG_SZ", harness.ARGS.preview)
        cls.out = cls.service.printer_directory(EXAMPLE_PRINTER, "out")
        cls.service.run()
        cls.printer = ps.printer_ids(cls.service.port)[EXAMPLE_PRINTER]

    @classmethod
    def tearDownClass(cls):
        cls.service.finish()

    def job_files(self, number, ending):
        return os.path.join(self.component_dir, "job-%d%s" % (number, ending))

    def send(self, pieces, header):
        with ps.Connection(self.service.port) as conn:
            return ps.job_acks(conn.sock, self.printer, pieces, header=header)

    def test_component_receives_the_emf_data_exactly(self):
        data = emf_data(150000, 1)
        stream = ps.emf_stream(data, ps.devmode_block(240, 20, options=0x18))
        # The DEVMODE block is split over the first two packets.
        pieces = [stream[:100], stream[100:60000], stream[60000:]]
        acks = self.send(pieces, ps.job_header(user="alice", document="slides", flags=1))
        self.assertEqual(acks, [ps.ACK_OK] * 5, "command, job header and each packet")
        self.assertTrue(wait_until(lambda: os.path.exists(self.job_files(1, ".closed")), 30))
        self.assertEqual(read(self.job_files(1, ".emf")), data)
        self.assertEqual(read(self.job_files(1, ".closed")), b"1\n", "one write of no bytes ends the job")
        info = read(self.job_files(1, ".info")).decode("utf-8").splitlines()
        self.assertEqual(info, ["773", EXAMPLE_PRINTER, "slides", "alice", "devmode"])
        self.assertEqual(harness.job_files(self.out), [], "nothing goes to the spooler")

    def test_stream_cut_before_its_emf_data_is_an_error(self):
        stream = bytes(5) + ps.devmode_block()[:100]
        acks = self.send([stream], ps.job_header(flags=1))
        self.assertEqual(acks, [ps.ACK_OK, ps.ACK_OK, ps.ACK_ERROR])


class PreviewWithoutComponent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.service.start()
        cls.service.run()
        cls.printer = ps.printer_ids(cls.service.port)[EXAMPLE_PRINTER]

    @classmethod
    def tearDownClass(cls):
        cls.service.finish()

    def test_emf_job_is_refused_at_its_job_header(self):
        with ps.Connection(self.service.port) as conn:
            acks = ps.job_acks(conn.sock, self.printer, [ps.emf_stream(emf_data(100, 2))],
                               header=ps.job_header(flags=1))
        self.assertEqual(acks, [ps.ACK_OK, ps.ACK_REJECT])

    def test_ordinary_job_still_prints(self):
        with ps.Connection(self.service.port) as conn:
            acks = ps.job_acks(conn.sock, self.printer, [b"plain printer data"])
        self.assertEqual(acks, [ps.ACK_OK] * 3)


if __name__ == "__main__":
    harness.main()
