"""The job command for people (tools/sendjob) against the running service: it lists the printers with
their IDs, and a file it sends lands in the printer's directory byte for byte. An unknown printer and
a service that is not there give a clear error and exit code 1.

    test_sendjob.py --orv32svc PATH --regtool PATH --sendjob PATH [--example-reg PATH] [--keep]
"""

import os
import random
import subprocess
import unittest

import harness
import print_server as ps
from harness import EXAMPLE_PRINTER, Service, free_port, job_files, read, remove_jobs, wait_until

SECOND_PRINTER = "Zweiter Drucker"


class SendJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.service.start()
        cls.out = cls.service.printer_directory(EXAMPLE_PRINTER, "out")
        cls.second = cls.service.printer_directory(SECOND_PRINTER, "second")
        cls.service.run()
        cls.ids = ps.printer_ids(cls.service.port)

    @classmethod
    def tearDownClass(cls):
        cls.service.finish()

    def setUp(self):
        remove_jobs(self.out, self.second)

    def sendjob(self, *args, port=None):
        return subprocess.run([harness.ARGS.sendjob, "--port", str(port or self.service.port), *args],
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
                remove_jobs(directory)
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


if __name__ == "__main__":
    harness.main()
