"""The machine's print system as the service's printers: a private CUPS server (private_cups.py) with a
raw queue whose backend keeps each job's bytes and an IPP Everywhere queue on a simulated printer.
Both queues are in the service's printer-ID list; the simulated printer's papers, trays, resolutions
and duplex are in its property blob; jobs sent through the service arrive on the queues byte for byte,
a job cancelled on the server and one the queue refuses fail; queues added and removed with lpadmin
show in the list within the observation's quiet period. Without a server the service traces it once
and shows its registry printers alone.
"""

import os
import random
import struct
import time
import unittest

import harness
import print_server as ps
import private_cups
from harness import EXAMPLE_PRINTER, Service, wait_until
from print_server import command_header, recv_exact

CMD_GET_PRINTER_PROPS = 17
CMD_GET_PRINTER_STATUS = 20
EVERYTHING = 0x3FA
# The observation's quiet period is 6 s; a change may take a second more to be seen.
QUIET_PERIOD_AND_MORE = 60

# A small but whole PDF document, which the simulated printer takes as what it is.
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")

UNAVAILABLE = private_cups.available()


def noise(size, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(size))


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE or "")
class PrintSystemQueues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cups = private_cups.PrivateCups().start()
        cls.service = Service(environment=cls.cups.environment({}))
        cls.service.start([("DebugLevel", "REG_DWORD", "15"),
                           ("DebugFile", "REG_SZ", os.path.join(cls.service.state, "trace.log"))])
        cls.service.run()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.service.finish()
        finally:
            cls.cups.cleanup()

    def ids(self):
        return ps.printer_ids(self.service.port)

    def properties(self, printer_id):
        with ps.Connection(self.service.port) as c:
            c.send(command_header(printer_id, CMD_GET_PRINTER_PROPS, parameter=EVERYTHING))
            ack = c.ack()
            if ack != ps.ACK_OK:
                return ack, b""
            length, = struct.unpack("<I", c.read(4))
            return ack, c.read(length)

    def raw_job(self, before, timeout=30):
        """The raw queue's job that was not there before, once its file is complete."""
        found = {}

        def arrived():
            found.update({k: v for k, v in self.cups.raw_jobs().items() if k not in before})
            return found
        self.assertTrue(wait_until(arrived, timeout), "no job reached the raw queue")
        (job_id, data), = found.items()
        return job_id, data

    def test_both_queues_are_printers_beside_the_registry_printer(self):
        ids = self.ids()
        for name in ("raw", "eve", EXAMPLE_PRINTER):
            self.assertIn(name, ids)
        self.assertEqual(len(set(ids.values())), len(ids))

    def test_property_blob_describes_the_simulated_printer(self):
        ack, body = self.properties(self.ids()["eve"])
        self.assertEqual(ack, ps.ACK_OK)
        text = body.decode("utf-16-le", "replace")
        # The simulated printer's papers, trays and resolution.
        for word in ("A4", "Letter", "Legal", "A5", "main", "photo", "600"):
            self.assertIn(word, text)

        ack, raw_body = self.properties(self.ids()["raw"])
        self.assertEqual(ack, ps.ACK_OK, "a raw queue offers the common sizes")
        self.assertIn("A4", raw_body.decode("utf-16-le", "replace"))

    def test_raw_job_arrives_byte_for_byte_with_its_owner_and_name(self):
        data = noise(300000, 1)
        before = self.cups.raw_jobs()
        acks = ps.send_job(self.service.port, self.ids()["raw"], data, 65536,
                           header=ps.job_header(user="carol", document="quarterly"))
        self.assertTrue(all(a == ps.ACK_OK for a in acks), acks)
        job_id, printed = self.raw_job(before)
        self.assertEqual(printed, data)
        with open(self.cups.path("out", "job-%d.bin.args" % job_id)) as f:
            job, user, title = f.read().splitlines()[:3]
        self.assertEqual((user, title), ("carol", "quarterly"))

    def test_pdf_job_reaches_the_simulated_printer(self):
        done = len(self.cups.eve_documents())
        acks = ps.send_job(self.service.port, self.ids()["eve"], PDF, 65536)
        self.assertTrue(all(a == ps.ACK_OK for a in acks), acks)
        self.assertTrue(wait_until(lambda: len(self.cups.eve_documents()) > done, 60), "the printer got nothing")
        with open(self.cups.eve_documents()[-1], "rb") as f:
            self.assertEqual(f.read(), PDF)

    def test_job_refused_by_a_queue_that_takes_none(self):
        self.cups.run("cupsreject", "raw")
        try:
            before = self.cups.raw_jobs()
            acks = ps.send_job(self.service.port, self.ids()["raw"], noise(1000, 2), 65536)
            self.assertEqual(acks[-1], ps.ACK_ERROR, acks)
            time.sleep(1)
            self.assertEqual(set(self.cups.raw_jobs()) - set(before), set())
        finally:
            self.cups.run("cupsaccept", "raw")

    def test_job_cancelled_on_the_server_fails(self):
        self.cups.add_raw_queue("held")
        self.addCleanup(self.cups.remove_queue, "held")
        # Held jobs wait in the queue, so the server's cancel meets the job while it is there.
        self.cups.run("lpadmin", "-p", "held", "-o", "job-hold-until-default=indefinite")
        self.assertTrue(wait_until(lambda: "held" in self.ids(), QUIET_PERIOD_AND_MORE))
        with ps.Connection(self.service.port) as c:
            c.send(command_header(self.ids()["held"], ps.CMD_SEND_PRINT_DATA_COMPREX))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.job_header())
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.packet(1, noise(20000, 3)))
            self.assertEqual(c.ack(), ps.ACK_OK)
            self.cups.run("cancel", "-a", "held")
            c.send(ps.packet(0, noise(20000, 4)))
            self.assertIn(c.ack(), (ps.ACK_CANCELED, ps.ACK_ERROR))

    def test_job_whose_connection_is_lost_is_cancelled_on_the_server(self):
        before = self.cups.raw_jobs()
        with ps.Connection(self.service.port) as c:
            c.send(command_header(self.ids()["raw"], ps.CMD_SEND_PRINT_DATA_COMPREX))
            self.assertEqual(c.ack(), ps.ACK_OK)
            c.send(ps.job_header(document="lost"))
            self.assertEqual(c.ack(), ps.ACK_OK)
            for sequence in (1, 2, 3):
                c.send(ps.packet(sequence, noise(65536, 10 + sequence)))
                self.assertEqual(c.ack(), ps.ACK_OK)
        # A job left open would wait on the server for its document's end (a minute); cancelled, it
        # leaves the queue's list of unfinished jobs at once.
        self.assertTrue(wait_until(lambda: self.cups.run("lpstat", "-o", "raw").stdout.strip() == "", 20),
                        self.cups.run("lpstat", "-o", "raw").stdout)
        time.sleep(1)
        self.assertEqual(set(self.cups.raw_jobs()) - set(before), set(), "a part of the lost job was printed")

    def test_queues_added_and_removed_show_in_the_list(self):
        self.cups.add_raw_queue("added")
        self.assertTrue(wait_until(lambda: "added" in self.ids(), QUIET_PERIOD_AND_MORE), "the added queue")
        self.cups.remove_queue("added")
        self.assertTrue(wait_until(lambda: "added" not in self.ids(), QUIET_PERIOD_AND_MORE), "the removed queue")


class WithoutAPrintSystem(unittest.TestCase):
    def test_registry_printers_alone_and_one_trace_line(self):
        service = Service()
        try:
            trace = os.path.join(service.state, "trace.log")
            service.start([("DebugLevel", "REG_DWORD", "15"), ("DebugFile", "REG_SZ", trace)])
            service.run()
            ids = ps.printer_ids(service.port)
            ps.printer_ids(service.port)
            self.assertEqual(list(ids), [EXAMPLE_PRINTER])
            self.assertEqual(service.stop(), 0)
            text = harness.read_trace(trace)
        finally:
            service.finish()
        self.assertEqual(text.count("does not answer"), 1, text[-2000:])


if __name__ == "__main__":
    harness.main()
