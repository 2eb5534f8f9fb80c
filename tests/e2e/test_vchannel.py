"""A print job relayed through the virtual channel driver: the test host (vchost) loads QVClnICA as a
remote-desktop client does and plays the server's end of 'VEVEZER' on a port of its own; the test's
print server sends a job to that port, the driver carries it over loopback to Orv32svc, and the
printer's output must be the job's data byte for byte. A remote-configuration request relayed the
same way is the driver process's own: refused unless that process runs as an administrator.

    test_vchannel.py --orv32svc PATH --regtool PATH --vchost PATH --driver PATH [--example-reg PATH]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import print_server as ps  # noqa: E402
from service import CLIENT_KEY, EXAMPLE_PRINTER, Service, job_files, read, wait_until  # noqa: E402

ARGS = None
NOBODY = 65534
CMD_GET_CONV = 240
CMD_REREADPRINTERCONF = 242


class RelayedJob(unittest.TestCase):
    def setUp(self):
        self.service = Service(ARGS.orv32svc, ARGS.regtool, ARGS.example_reg)
        self.out = os.path.join(self.service.state, "out")
        os.mkdir(self.out)
        self.service.start()
        self.service.directory_printer(EXAMPLE_PRINTER, self.out)
        self.service.run()
        self.printer = ps.printer_ids(self.service.port)[EXAMPLE_PRINTER]
        self.host = None

    def tearDown(self):
        if self.host is not None:
            if self.host.poll() is None:
                self.host.kill()
            self.host.communicate()
        code = self.service.stop()
        output = self.service.output()
        self.service.cleanup()
        if code != 0 or "Sanitizer" in output or "runtime error" in output:
            raise AssertionError("the service ended with %r:\n%s" % (code, output))

    def relay(self, env=None, **user):
        """Starts the test host on the service's state directory (or on `env`, as `user`); the port it
        listens on."""
        self.host = subprocess.Popen([ARGS.vchost, "--relay", "0", ARGS.driver], env=env or self.service.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, **user)
        line = self.host.stdout.readline()
        if not line:
            raise AssertionError("the host did not start: %s" % self.host.stderr.read().decode("utf-8", "replace"))
        return int(line)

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
        subprocess.run([ARGS.regtool, "set", CLIENT_KEY, "Port", "REG_DWORD", str(self.service.port)], env=env,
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


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--vchost", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--example-reg", default=os.path.join(here, "..", "..", "docs", "examples", "office-laser.reg"))
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
