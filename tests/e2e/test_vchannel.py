"""A print job relayed through the virtual channel driver: the test host (vchost) loads QVClnICA as a
remote-desktop client does and plays the server's end of 'VEVEZER' on a port of its own; the test's
print server sends a job to that port, the driver carries it over loopback to Orv32svc, and the
printer's output must be the job's data byte for byte. A remote-configuration request relayed the
same way is the driver process's own: refused unless that process runs as an administrator.

    test_vchannel.py --orv32svc PATH --regtool PATH --vchost PATH --driver PATH [--example-reg PATH]
"""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import harness
import print_server as ps
from harness import CLIENT_KEY, EXAMPLE_PRINTER, Service, job_files, read, wait_until

NOBODY = 65534
CMD_GET_CONV = 240
CMD_REREADPRINTERCONF = 242


class RelayedJob(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.service.start()
        self.out = self.service.printer_directory(EXAMPLE_PRINTER, "out")
        self.service.run()
        self.printer = ps.printer_ids(self.service.port)[EXAMPLE_PRINTER]
        self.host = None

    def tearDown(self):
        harness.end_host(self.host)
        self.service.finish()

    def relay(self, env=None, **user):
        """Starts the test host on the service's state directory (or on `env`, as `user`); the port it
        listens on."""
        self.host, port = harness.start_host(["--relay", "0"], env or self.service.env, **user)
        return port

    def test_a_job_arrives_byte_for_byte(self):
        rng = random.Random(7)
        data = bytes(rng.randrange(256) for _ in range(150000))
        port = self.relay()
        acks = ps.send_job(port, self.printer, data, 40000)
        self.assertEqual(acks, [ps.ACK_OK] * 5)
        _, errors = self.host.communicate(timeout=60)
        self.assertEqual(self.host.returncode, 0, errors.decode("utf-8", "replace"))
        self.assertTrue(wait_until(lambda: len(job_files(self.out)) >= 1, 60))
        self.assertEqual([read(p) for p in job_files(self.out)], [data])

    def relay_as_another_user(self):
        """The test host in a process of user nobody, on a state directory of that user's own whose
        registry names the service's port."""
        state = tempfile.mkdtemp(prefix="orv-e2e-nobody-")
        self.addCleanup(shutil.rmtree, state, True)
        os.chown(state, NOBODY, NOBODY)
        env = dict(os.environ, ORV_STATE_DIR=state)
        user = {"user": NOBODY, "group": NOBODY, "extra_groups": [], "cwd": "/"}
        subprocess.run([harness.ARGS.regtool, "set", CLIENT_KEY, "Port", "REG_DWORD", str(self.service.port)], env=env,
                       check=True, capture_output=True, **user)
        return self.relay(env, **user)

    def test_remote_configuration_needs_an_administrators_driver(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another user needs root to start")
        # A re-read with option bit 0 answers ack 1 and a line feed only, so the exchange ends clean.
        cases = (("administrator's driver", self.relay, CMD_REREADPRINTERCONF, b"\x01\x0a\x00"),
                 ("another user's driver reading", self.relay_as_another_user, CMD_GET_CONV, b"\x03"),
                 ("another user's driver rereading", self.relay_as_another_user, CMD_REREADPRINTERCONF, b"\x03"))
        for name, start, command, answer in cases:
            with self.subTest(name):
                with ps.Connection(start()) as c:
                    self.assertEqual(c.start_byte, 0)
                    c.send(ps.command_header(0, command, parameter=1))
                    self.assertEqual(c.read(len(answer)), answer)
                _, errors = self.host.communicate(timeout=60)
                self.assertEqual(self.host.returncode, 0, errors.decode("utf-8", "replace"))


if __name__ == "__main__":
    harness.main()
