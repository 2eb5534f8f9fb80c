"""Orv32svc as the configuration client of a running service on loopback: /GUI with the target
switches and /rr sends command 242, and the service re-reads its printers (a printer added to the
spooler while the service's observation is off shows in its printer-ID list only then) while the
configuration pages show, which a person then cancels; the same switches against a port where no
service runs end the program and change nothing."""

import os

import harness
import pages_peer
import print_server as ps

FIRST = "E2E Client Printer"
LATER = "E2E Later Printer"
DRIVER = "E2E Driver"


class RemoteConfClientTest(harness.StateDirTest):
    def setUp(self):
        super().setUp()
        self.directory_printer(FIRST, DRIVER)
        # The service's list follows the spooler only when asked to re-read.
        self.reg.set_dword("WatchPrinters", 0)

    def run_client(self, *arguments, cancel_pages=True):
        """The program's exit code and standard error; a person cancels the pages it shows."""
        env = dict(os.environ, ORV_STATE_DIR=self.state_dir)
        return pages_peer.run_with_pages(harness.ARGS.orv32svc, arguments, env, cancel_pages, harness.GIVE_UP)

    def add_later_printer(self, name):
        path = os.path.join(self.state_dir, name.replace(" ", "_"))
        os.mkdir(path)
        self.reg.import_text(harness.directory_printer_reg(name, DRIVER, path), self.state_dir)

    def test_rr_makes_the_running_service_reread_its_printers(self):
        # The service on this computer at its configured port, or a named target and port.
        cases = ((["/GUI", "127.0.0.1", "/p", str(self.port), "/rr", "/q"], LATER),
                 (["/config", "/rr", "/q"], LATER + " 2"))
        for arguments, later in cases:
            with self.subTest(arguments=" ".join(arguments)):
                self.reread_with(arguments, later)

    def reread_with(self, arguments, later):
        service = self.start_service()
        service.wait_ready()
        before = set(ps.printer_ids(self.port))
        self.assertIn(FIRST, before)
        self.add_later_printer(later)
        self.assertEqual(set(ps.printer_ids(self.port)), before, "the service has not looked yet")

        code, stderr = self.run_client(*arguments)
        self.assertEqual(code, 0, stderr)
        self.assertTrue(harness.wait_until(lambda: set(ps.printer_ids(self.port)) == before | {later}),
                        ps.printer_ids(self.port))
        self.assertIn("Reloading printer list", self.trace())
        self.assertEqual(service.stop(), 0)

    def test_a_target_that_is_not_running_changes_nothing(self):
        before = self.reg.export_text(harness.CLIENT_KEY, self.state_dir)
        # The pages open briefly after the refused read and the program ends by itself.
        code, stderr = self.run_client("/GUI", "127.0.0.1", "/p", str(harness.free_port()), "/rr", "/q",
                                       cancel_pages=False)
        self.assertEqual(code, 0, stderr)
        trace = self.trace()
        self.assertIn("is not running on the specified computer, therefore configuration is not possible.", trace)
        self.assertIn("error while sending reread", trace)
        self.assertEqual(self.reg.export_text(harness.CLIENT_KEY, self.state_dir), before)


if __name__ == "__main__":
    harness.main()
