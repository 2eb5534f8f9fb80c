"""Orv32svc with the connection service: every pooled connection registers with its client ID and
key, waits for the one-byte answer ACK0, then serves the print protocol; while idle it is asked
"are you there" (251) every ConnKeepAlive seconds and must hear 250 back. The connection service
here is a fake of the test's own."""

import struct
import threading
import time

import harness
import print_server as ps
from print_server import command_header, recv_exact

UID = 0x01020304
KEY = 0xA1B2C3D4
KEEP_ALIVE = 3  # seconds; the answer period is then 1 second
GATEWAY_AYT = b"\xfb"
GATEWAY_AYT_ACK = b"\xfa"


class ConnectionServiceTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.output_dir = self.directory_printer("Pool Printer", "Pool Driver")
        self.served = []
        self.lock = threading.Condition()

    def start(self, behaviour, keep_alive=KEEP_ALIVE, conn_wait=2):
        """The fake service with `behaviour(registration, socket)` for each connection, and the client
        configured for it: one idle connection, short intervals."""
        self.fake = ps.FakeConnectionService(behaviour)
        self.addCleanup(self.fake.close)
        for name, value in (("ConnMode", 1), ("ConnPort", self.fake.port), ("ConnUID", UID), ("ConnAuthKey", KEY),
                            ("ConnKeepAlive", keep_alive), ("ConnWait", conn_wait), ("MinConnectionCount", 1),
                            ("ConnectionCleanupInterval", 1), ("TrashInterval", 1)):
            self.reg.set_dword(name, value)
        self.reg.set_string("ConnServer", "127.0.0.1")
        self.service = self.start_service()
        self.service.wait_ready()

    def keep(self, sock, **facts):
        with self.lock:
            self.served.append(dict(facts, sock=sock))
            self.lock.notify_all()

    def wait_served(self, count, timeout=harness.GIVE_UP):
        with self.lock:
            self.assertTrue(self.lock.wait_for(lambda: len(self.served) >= count, timeout),
                            "connections served: %d" % len(self.served))
            return list(self.served)

    def test_registration_is_the_client_id_then_the_key(self):
        def accept(registration, sock):
            sock.sendall(b"\x01")
            self.keep(sock, start=recv_exact(sock, 1, timeout=10))

        self.start(accept)
        served = self.wait_served(1)
        self.assertEqual(self.fake.registrations[0], struct.pack("<II", UID, KEY))
        self.assertEqual(served[0]["start"], b"\x00", "ACK0 1 starts the print protocol with the start byte")
        self.assertIn("QVConnSvc ACK0 received", self.trace())
        self.assertNotIn("%u" % KEY, self.trace())
        self.assertNotIn("%x" % KEY, self.trace().lower())
        self.assertEqual(self.service.stop(), 0)

    def test_an_accepted_connection_serves_the_print_protocol(self):
        def accept(registration, sock):
            sock.sendall(b"\x01")
            start = recv_exact(sock, 1, timeout=10)
            sock.sendall(command_header(0, 2))
            ack = recv_exact(sock, 1)
            _, entries = ps.parse_printer_id_list(sock)
            self.keep(sock, start=start, ack=ack, names=[e["name"] for e in entries])

        self.start(accept)
        served = self.wait_served(1)
        self.assertEqual((served[0]["start"], served[0]["ack"]), (b"\x00", b"\x01"))
        self.assertEqual(served[0]["names"], ["Pool Printer"])
        self.assertEqual(self.service.stop(), 0)

    def test_any_other_answer_than_1_is_no_acceptance_and_the_connection_is_closed(self):
        for answer in (b"\x00", b"\x02", b"\x01\x02"):
            with self.subTest(answer=answer):
                self.served = []

                def refuse(registration, sock, answer=answer):
                    sock.sendall(answer)
                    # No start byte comes; the client closes once the answer period is over.
                    self.keep(sock, closed=ps.closed_by_peer(sock), extra=b"")

                self.start(refuse)
                served = self.wait_served(1)
                self.assertTrue(served[0]["closed"])
                self.assertTrue(self.fake.wait_registrations(2), "the refused connection is replaced")
                self.assertIn("QVConnSvc sent wrong ACK0", self.trace())
                self.assertEqual(self.service.stop(), 0)
                self.fake.close()

    def test_no_answer_closes_the_connection_after_the_answer_period(self):
        def silent(registration, sock):
            self.keep(sock, closed=ps.closed_by_peer(sock))

        self.start(silent)
        served = self.wait_served(1)
        self.assertTrue(served[0]["closed"])
        self.assertTrue(self.fake.wait_registrations(2), "a new connection registers")
        self.assertEqual(self.service.stop(), 0)

    def test_keep_alive_question_and_answer(self):
        def accept(registration, sock):
            sock.sendall(b"\x01")
            start = recv_exact(sock, 1, timeout=10)
            first = recv_exact(sock, 1)   # the question, ConnKeepAlive seconds later
            sock.sendall(GATEWAY_AYT_ACK)
            second = recv_exact(sock, 1)  # answered, so the connection lives on and is asked again
            # This time no answer: the client gives the connection up.
            closed = ps.closed_by_peer(sock)
            self.keep(sock, start=start, first=first, second=second, closed=closed)

        self.start(accept)
        served = self.wait_served(1)
        self.assertEqual(served[0]["start"], b"\x00")
        self.assertEqual(served[0]["first"], GATEWAY_AYT)
        self.assertEqual(served[0]["second"], GATEWAY_AYT)
        self.assertTrue(served[0]["closed"])
        self.assertIn("GATEWAY_AYT_ACK not received", self.trace())
        self.assertTrue(self.fake.wait_registrations(2), "the pool replaces the connection")
        self.assertEqual(self.service.stop(), 0)

    def test_keep_alive_0_asks_nothing(self):
        def accept(registration, sock):
            sock.sendall(b"\x01")
            start = recv_exact(sock, 1, timeout=10)
            quiet = recv_exact(sock, 1, timeout=4)
            self.keep(sock, start=start, quiet=quiet)

        self.start(accept, keep_alive=0)
        served = self.wait_served(1)
        self.assertEqual((served[0]["start"], served[0]["quiet"]), (b"\x00", b""))
        self.assertEqual(self.service.stop(), 0)

    def test_the_pool_comes_back_when_the_service_is_up_again(self):
        def accept(registration, sock):
            sock.sendall(b"\x01")
            self.keep(sock, start=recv_exact(sock, 1, timeout=10))

        self.start(accept, conn_wait=3)
        self.wait_served(1)
        self.fake.down()
        time.sleep(2)  # the client tries and fails meanwhile
        failed_before = len(self.fake.registrations)
        self.fake.up()
        # Generous: the pool is back well within ConnWait plus the clean-up interval.
        served = self.wait_served(2, timeout=3 + 10)
        self.assertGreater(len(self.fake.registrations), failed_before)
        self.assertEqual(served[-1]["start"], b"\x00")
        self.assertEqual(self.service.stop(), 0)

    def test_a_job_relayed_over_a_pool_connection_prints(self):
        job = {}

        def serve(registration, sock):
            sock.sendall(b"\x01")
            recv_exact(sock, 1, timeout=10)
            with self.lock:
                turn = job.setdefault("connections", 0)
                job["connections"] += 1
                job.setdefault("printer", None)
            if turn == 0:
                # One command per connection: the list, then the next pool connection carries the job.
                sock.sendall(command_header(0, 2))
                recv_exact(sock, 1)
                _, entries = ps.parse_printer_id_list(sock)
                with self.lock:
                    job["printer"] = entries[0]["id"]
                    self.lock.notify_all()
                self.keep(sock)
                return
            if turn > 1:
                # The pool opens more connections while these are held; they carry nothing.
                self.keep(sock)
                return
            with self.lock:
                self.lock.wait_for(lambda: job["printer"] is not None, harness.GIVE_UP)
            job["answers"] = ps.job_answers(sock, job["printer"], [b"relayed page\n" * 100])
            self.keep(sock)

        self.start(serve)
        with self.lock:
            self.assertTrue(self.lock.wait_for(lambda: "answers" in job, harness.GIVE_UP), "no job relayed")
        self.assertEqual(job["answers"], [b"\x01"] * 3)
        deadline = time.monotonic() + harness.GIVE_UP
        while not harness.job_files(self.output_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(harness.job_files(self.output_dir)), 1)
        self.assertEqual(self.service.stop(), 0)


if __name__ == "__main__":
    harness.main()
