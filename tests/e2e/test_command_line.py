"""The command line of Orv32svc run as a program: each switch, and each malformed form, ends with its
exit code and says what it did (boxes without a desktop go to the standard error); /config and /GUI
show the configuration pages, which a person cancels (or which end by themselves when the /GUI target
does not answer)."""

import os
import subprocess

import harness
import pages_peer

USAGE_START = "[Syntax] Orv32svc /h\n\nOrv32svc /install [/e0] [/e1] [/q]"
FILES_ALONE = "service manager: systemd does not manage "
NOT_FOUND = "[Orv32svc] Service Orvclnt32 not found:"

# arguments, exit code, text the standard error begins with (None: nothing at all)
CASES = [
    (["/h"], 1, USAGE_START),
    (["/?"], 1, USAGE_START),
    (["-h"], 1, USAGE_START),
    (["/h", "/q"], 1, USAGE_START),
    (["/q"], 1, USAGE_START),
    (["/rr"], 1, USAGE_START),
    (["/e1"], 1, USAGE_START),
    (["/p", "4100"], 1, USAGE_START),
    (["/frobnicate"], 1, USAGE_START),
    (["/GUI:10.1.2.3"], 1, USAGE_START),
    # In this order: the unit directory is the test's own and starts empty.
    (["/uninstall"], 0, NOT_FOUND),
    (["/install", "/q"], 0, FILES_ALONE),
    (["/config", "/install", "/q"], 0, FILES_ALONE),
    (["/install", "/q", "/username", "nosuchuser-orv", "/password", "Secret1"], 4, None),
    (["/UNINSTALL"], 0, FILES_ALONE),
    (["/deinstall", "/q"], 0, None),
    (["/clearCache"], 0, None),
    (["/clearCache", "/GUI", "/rr"], 0, None),
]


class CommandLineTest(harness.StateDirTest):
    def run_program(self, arguments):
        units = os.path.join(self.state_dir, "units")
        os.makedirs(units, exist_ok=True)
        env = dict(os.environ, ORV_STATE_DIR=self.state_dir, ORV_UNIT_DIR=units)
        return subprocess.run([harness.ARGS.orv32svc] + arguments, env=env, capture_output=True,
                              text=True, timeout=harness.GIVE_UP, stdin=subprocess.DEVNULL)

    def run_with_pages(self, arguments, cancel=True):
        """The exit code of the program and its standard error; a person cancels the pages it shows."""
        units = os.path.join(self.state_dir, "units")
        os.makedirs(units, exist_ok=True)
        env = dict(os.environ, ORV_STATE_DIR=self.state_dir, ORV_UNIT_DIR=units)
        return pages_peer.run_with_pages(harness.ARGS.orv32svc, arguments, env, cancel, harness.GIVE_UP)

    def test_the_configuration_modes_show_the_pages(self):
        nobody = str(harness.free_port())
        cases = ((["/config"], True), (["/config", "/rr", "/cs", "7:42@print.example", "/q"], True),
                 # /GUI before /install; a target that does not answer ends the program after the pages.
                 (["/install", "/GUI", "127.0.0.1", "/p", nobody, "/q"], False),
                 (["/GUI", "127.0.0.1", "/p", nobody, "/q"], False))
        for arguments, cancel in cases:
            with self.subTest(arguments=" ".join(arguments)):
                code, stderr = self.run_with_pages(arguments, cancel)
                self.assertEqual(code, 0, stderr)
        self.assertEqual(os.listdir(os.path.join(self.state_dir, "units")), [], "nothing was installed")

    def test_every_switch_ends_with_its_exit_code(self):
        for arguments, code, text in CASES:
            with self.subTest(arguments=" ".join(arguments)):
                result = self.run_program(arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                if text is None:
                    self.assertEqual(result.stderr, "")
                else:
                    self.assertTrue(result.stderr.startswith(text), result.stderr)

    def test_secrets_of_the_command_line_stay_out_of_the_trace(self):
        self.run_program(["/install", "/q", "/username", "bob", "/password", "Pa55word!"])
        self.run_with_pages(["/config", "/q", "/cs", "7:98765@print.example:4001"])
        trace = self.trace()
        self.assertIn("eval param install", trace)
        self.assertIn("eval param 7:********@print.example:4001", trace)
        self.assertNotIn("Pa55word!", trace)
        self.assertNotIn("98765", trace)


if __name__ == "__main__":
    harness.main()
