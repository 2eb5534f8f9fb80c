"""The job command for people (tools/sendjob) against the running service: it lists the printers with
their IDs, and a file it sends lands in the printer's directory byte for byte. An unknown printer and
a service that is not there give a clear error and exit code 1.

    test_sendjob.py --orv32svc PATH --regtool PATH --sendjob PATH [--example-reg PATH] [--keep]
"""

import argparse
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import print_server as ps  # noqa: E402
from service import EXAMPLE_PRINTER, Service, free_port, job_files, read, wait_until  # noqa: E402

ARGS = None
SECOND_PRINTER = "Zweiter Drucker"


class SendJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(ARGS.orv32svc, ARGS.regtool, ARGS.example_reg)
        cls.out = os.path.join(cls.service.state, "out")
        cls.second = os.path.join(cls.service.state, "second")
        os.mkdir(cls.out)
        os.mkdir(cls.second)
        cls.service.start()
        cls.service.directory_printer(EXAMPLE_PRINTER, cls.out)
        cls.service.directory_printer(SECOND_PRINTER, cls.second)
        cls.service.run()
        cls.ids = ps.printer_ids(cls.service.port)

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop()
        output = cls.service.output()
        if not ARGS.keep:
            cls.service.cleanup()
        if code != 0 or "Sanitizer" in output or "runtime error" in output:
            raise AssertionError("the service ended with %r:\n%s" % (code, output))

    def setUp(self):
        for directory in (self.out, self.second):
            for path in job_files(directory):
                os.remove(path)

    def sendjob(self, *args, port=None):
        return subprocess.run([ARGS.sendjob, "--port", str(port or self.service.port), *args],
                              capture_output=True, text=True, timeout=120)

    def file(self, name, data):
        path = os.path.join(self.service.state, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_list_names_every_printer_with_its_id(self):
        run = self.sendjob("--list")
        self.assertEqual(run.returncode, 0, run.stderr)
        for name, printer_id in self.ids.items():
            self.assertRegex(run.stdout, r"(?m)^%d\s+\S+\s+%s \(" % (printer_id, name))

    def test_a_sent_file_lands_byte_for_byte(self):
        rng = random.Random(7)
        cases = [
            # name, how the printer is named, directory, data
            ("small file by name", lambda: SECOND_PRINTER.upper(), self.second, b"%!PS\nshowpage\n"),
            ("small file by id", lambda: str(self.ids[EXAMPLE_PRINTER]), self.out, bytes(range(256)) * 3),
            ("file of many packets", lambda: EXAMPLE_PRINTER, self.out,
             bytes(rng.randrange(256) for _ in range(300_000)) + b"\0" * 2_000_000),
        ]
        for name, printer, directory, data in cases:
            with self.subTest(name):
                for path in job_files(directory):
                    os.remove(path)
                run = self.sendjob("--printer", printer(), "--document", "Bericht.ps", self.file("job.bin", data))
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertIn("the job header: ack 1 (accepted)", run.stdout)
                self.assertIn("the last packet: ack 1 (accepted)", run.stdout)
                self.assertTrue(wait_until(lambda: len(job_files(directory)) == 1, 60), "no job arrived")
                self.assertEqual(read(job_files(directory)[0]), data)
                if len(data) > 1024 * 1024:
                    self.assertIn("(100%)", run.stderr)

    def test_failures_are_named_with_exit_code_1(self):
        cases = [
            # name, arguments, port, what stderr says
            ("unknown printer", ["--printer", "No Such Printer", "FILE"], None, 'has no printer "No Such Printer"'),
            ("unknown printer id", ["--printer", "31999", "FILE"], None, 'has no printer "31999"'),
            ("service not there", ["--list"], free_port(), "cannot connect to 127.0.0.1 port"),
            ("file missing", ["--printer", EXAMPLE_PRINTER, "/nonexistent/job.ps"], None, "cannot read"),
        ]
        path = self.file("failing.bin", b"data")
        for name, args, port, text in cases:
            with self.subTest(name):
                run = self.sendjob(*[path if a == "FILE" else a for a in args], port=port)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(text, run.stderr)
        self.assertEqual(job_files(self.out), [])

    def test_wrong_command_lines_give_exit_code_2(self):
        for args in (["--printer"], ["--list", "--printer", "x"], ["--bogus"], ["--printer", EXAMPLE_PRINTER]):
            with self.subTest(" ".join(args)):
                self.assertEqual(self.sendjob(*args).returncode, 2)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--sendjob", required=True)
    parser.add_argument("--example-reg", default=os.path.join(here, "..", "..", "docs", "examples", "office-laser.reg"))
    parser.add_argument("--keep", action="store_true", help="keep the state directory")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
