"""The configuration pages of Orv32svc in a real browser: /config edits this computer's registry and
/GUI a running service's configuration over its print port. A person changes values (the bandwidth
among them), disables a printer and presses OK; the registry then holds exactly those changes, also
the record of a printer new to the list, and a service started then offers the printers and answers
the bandwidth as left (and the service applies what /GUI sent it). A refused value says why and
changes nothing; a /GUI target where nothing runs shows its box and the program ends. Screenshots of
the pages go to the artefacts folder for the README."""
import json
import os
import shutil
import subprocess
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser
import harness
import pages_peer
import print_server as ps

WAIT = 20
DRIVER = "E2E Driver"
PRINTERS = ("E2E Front", "E2E Back")
# A printer whose jobs go to a folder, added while the pages show.
FOLDER_PRINTER = "E2E Folder"
SHEET = "//div[@class='dlg'][div[@class='cap' and starts-with(text(), 'Orvalis Client Windows')]]"
LIST = SHEET + "//div[contains(@class,'lv')]"
NOT_RUNNING = "Orvalis Client is not running on the specified computer, therefore configuration is not possible."


def box(text):
    return f"//div[@class='dlg'][.//div[text()={json.dumps(text)}]]"


def check_box(text):
    return SHEET + f"//div[@class='c'][label[text()={json.dumps(text)}]]/input"


def printer_row(name):
    return LIST + f"//tr[td[contains(., {json.dumps(name)})]]"


def field(control_id):
    return SHEET + f"//div[@class='c' and @data-id='{control_id}']/input"


class Pages:
    """Orv32svc in a mode with pages, and the page's URL from its standard error."""

    def __init__(self, arguments, state_dir):
        env = dict(os.environ, ORV_STATE_DIR=state_dir)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([harness.ARGS.orv32svc] + list(arguments), env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.peer = pages_peer.PagesPeer(self.proc, WAIT)

    def url(self):
        return self.peer.url

    def wait(self):
        return self.proc.wait(timeout=harness.GIVE_UP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        self.peer.close()


class ConfigPagesTest(harness.StateDirTest):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="config-pages-")
        cls.driver, cls.wait = browser.start_chromium(cls.tmp, WAIT)
        cls.artefacts = os.environ.get("ORV_E2E_ARTEFACTS") or os.path.join(cls.tmp, "artefacts")
        os.makedirs(cls.artefacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        super().setUp()
        for name in PRINTERS:
            path = os.path.join(self.state_dir, name.replace(" ", "_"))
            os.mkdir(path)
            self.reg.import_text(harness.directory_printer_reg(name, DRIVER, path), self.state_dir)
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        super().tearDown()

    def open_pages(self, *arguments, state_dir=None):
        program = Pages(arguments, state_dir or self.state_dir)
        self.programs.append(program)
        self.driver.get(program.url())
        self.find(SHEET)
        return program

    def find(self, xpath):
        return browser.find(self.wait, xpath)

    def click(self, xpath):
        browser.click(self.wait, xpath)

    def tab(self, caption):
        self.click(SHEET + f"//div[@class='strip']/button[text()={json.dumps(caption)}]")

    def checked(self, xpath):
        # Read inside the wait: the page may redraw between finding the box and reading it.
        return self.wait.until(lambda d: [d.find_element(By.XPATH, xpath).is_selected()])[0]

    def wait_checked(self, xpath, state):
        self.wait.until(lambda d: d.find_element(By.XPATH, xpath).is_selected() == state)

    def screenshot(self, name):
        with open(os.path.join(self.artefacts, name), "wb") as f:
            f.write(self.driver.get_screenshot_as_png())

    def add_folder_printer(self, name):
        path = os.path.join(self.state_dir, name.replace(" ", "_"))
        os.mkdir(path)
        self.reg.import_text(harness.directory_printer_reg(name, DRIVER, path), self.state_dir)

    def client_values(self, state_dir=None):
        text = self.reg.export_text(harness.CLIENT_KEY, state_dir or self.state_dir)
        return set(line for line in text.splitlines() if line.strip())

    def settle(self):
        """The registry as a first OK of the pages leaves it (every value written, the printers' IDs
        given), so that a later run's changes stand out."""
        program = self.open_pages("/config")
        self.find(check_box("Default at server"))
        self.click(SHEET + "//button[text()='OK']")
        self.assertEqual(program.wait(), 0)
        return self.client_values()

    def test_config_writes_exactly_what_the_person_changed(self):
        before = self.settle()
        program = self.open_pages("/config")
        default_at_server = check_box("Default at server")
        self.assertTrue(self.checked(default_at_server))
        self.screenshot("config-setup.png")
        self.click(default_at_server)
        self.wait_checked(default_at_server, False)
        self.tab("Assignment")
        row = printer_row(PRINTERS[1]) + "//input[@type='checkbox']"
        was = self.checked(row)
        self.click(row)
        self.wait_checked(row, not was)
        self.screenshot("config-assignment.png")
        self.click(SHEET + "//button[text()='OK']")
        self.assertEqual(program.wait(), 0)

        after = self.client_values()
        added = after - before
        # DefaultState, the one printer's record and the list's revision, which DefaultState moves on.
        self.assertIn('"DefaultState"=dword:00000000', added)
        changed = sorted(line.split("=")[0] for line in added)
        self.assertEqual(len(changed), 3, added)
        self.assertIn('"PrinterRevision"', changed)
        record = [line for line in added if line.startswith('"PName_')]
        self.assertEqual(len(record), 1, added)
        self.assertTrue(record[0].endswith('="%s,%d"' % (PRINTERS[1], 0 if was else 1)), record)
        self.assertEqual(len(before - after), 3, "each changed value replaced its old line")

        # The service started now offers the printers as the pages left them.
        service = self.start_service()
        service.wait_ready()
        offered = set(ps.printer_ids(self.port))
        self.assertIn(PRINTERS[0], offered)
        self.assertEqual(PRINTERS[1] in offered, not was)
        self.assertEqual(service.stop(), 0)

    def test_config_bandwidth_and_printers_reach_the_registry_and_the_service(self):
        before = self.settle()
        # A printer whose jobs go to a folder joins this computer's printers. The configuration
        # program does not follow the printers while it runs, so it comes before the pages open.
        self.add_folder_printer(FOLDER_PRINTER)
        program = self.open_pages("/config")
        self.tab("Advanced")
        self.click(check_box("Bandwidth (kbit/s (kbps)):"))
        bandwidth = field(1041)
        self.wait.until(lambda d: d.find_element(By.XPATH, bandwidth).is_enabled())
        browser.type_into(self.wait, bandwidth, Keys.BACKSPACE + "64")
        self.assertEqual(browser.attribute(self.wait, bandwidth, "value"), "64")
        self.screenshot("config-advanced.png")

        self.tab("Assignment")
        front = printer_row(PRINTERS[0]) + "//input[@type='checkbox']"
        self.assertTrue(self.checked(front))
        self.click(front)
        self.wait_checked(front, False)
        added = printer_row(FOLDER_PRINTER) + "//input[@type='checkbox']"
        self.assertTrue(self.checked(added), "a new printer is offered")
        self.screenshot("config-assignment-new-printer.png")
        self.click(SHEET + "//button[text()='OK']")
        self.assertEqual(program.wait(), 0)

        after = self.client_values()
        # The list moves its revision on at every start of the program; besides it, exactly the
        # bandwidth, the disabled printer's record and the new printer's two.
        added = dict(line.split("=", 1) for line in after - before)
        added.pop('"PrinterRevision"', None)
        records = {value: name for name, value in added.items() if name.startswith('"PName_')}
        self.assertEqual(sorted(records), sorted(['"%s,0"' % PRINTERS[0], '"%s,1"' % FOLDER_PRINTER]), added)
        new_id = records['"%s,1"' % FOLDER_PRINTER][len('"PName_'):-1]
        self.assertEqual(added, {'"Bandwidth"': "dword:0000fa00",
                                 records['"%s,0"' % PRINTERS[0]]: '"%s,0"' % PRINTERS[0],
                                 '"PName_%s"' % new_id: '"%s,1"' % FOLDER_PRINTER,
                                 '"PType_%s"' % new_id: '",%s"' % DRIVER})
        replaced = [line for line in before - after if not line.startswith('"PrinterRevision"')]
        self.assertEqual(len(replaced), 1, "only the disabled printer's record replaced an old line")

        # A service started now offers the printers as the pages left them and sends at 64 kbit/s.
        service = self.start_service()
        service.wait_ready()
        offered = set(ps.printer_ids(self.port))
        self.assertEqual(offered & set(PRINTERS + (FOLDER_PRINTER,)), {PRINTERS[1], FOLDER_PRINTER})
        self.assertEqual(ps.bandwidth(self.port), 64000)
        self.assertEqual(service.stop(), 0)

    def test_a_refused_class_says_why_and_nothing_is_written(self):
        before = self.settle()
        program = self.open_pages("/config")
        self.tab("Assignment")
        row = printer_row(PRINTERS[0])
        self.wait.until(lambda d: d.find_element(By.XPATH, row))
        ActionChains(self.driver).double_click(self.find(row)).perform()
        dialog = "//div[@class='dlg'][div[@class='cap' and text()='Printer Class']]"
        field = dialog + "//div[@class='combo']/input"
        browser.type_into(self.wait, field, "A B")
        self.click(dialog + "//button[text()='OK']")
        refused = box("Blank spaces and commas are not allowed.")
        self.find(refused)
        self.screenshot("config-class-refused.png")
        self.click(refused + "//button[text()='OK']")
        self.click(dialog + "//button[text()='Cancel']")
        self.wait.until(lambda d: not d.find_elements(By.XPATH, dialog))
        self.click(SHEET + "//button[text()='Cancel']")
        self.assertEqual(program.wait(), 0)
        # The printer list moves its revision on at every start of the program; nothing else changed.
        def values(lines):
            return set(line for line in lines if not line.startswith('"PrinterRevision"'))
        self.assertEqual(values(self.client_values()), values(before))

    def test_gui_edits_the_running_service_and_the_service_applies_it(self):
        self.reg.set_dword("DefaultState", 0)
        service = self.start_service()
        service.wait_ready()
        # The pages' own state directory knows nothing of the service's values.
        own = tempfile.mkdtemp(prefix="orv-e2e-gui-")
        self.addCleanup(shutil.rmtree, own, True)
        program = self.open_pages("/GUI", "127.0.0.1", "/p", str(self.port), state_dir=own)
        self.find(SHEET + "[div[@class='cap' and text()='Orvalis Client Windows: 127.0.0.1']]")
        default_at_server = check_box("Default at server")
        self.assertFalse(self.checked(default_at_server), "the service's value, read with 240")
        offered = set(ps.printer_ids(self.port))
        self.tab("Assignment")
        self.find(printer_row(PRINTERS[0]))
        row = printer_row(PRINTERS[1]) + "//input[@type='checkbox']"
        self.assertEqual(self.checked(row), PRINTERS[1] in offered, "the service's printers, read with 240")
        was = self.checked(row)
        self.click(row)
        self.wait_checked(row, not was)
        self.screenshot("gui-assignment.png")
        self.tab("Setup")
        self.click(default_at_server)
        self.wait_checked(default_at_server, True)
        self.click(SHEET + "//button[text()='OK']")
        self.assertEqual(program.wait(), 0)
        self.assertTrue(harness.wait_until(lambda: '"DefaultState"=dword:00000001' in self.client_values()),
                        "the service saved what the pages sent with 241")
        self.assertTrue(harness.wait_until(lambda: (PRINTERS[1] in set(ps.printer_ids(self.port))) == (not was)),
                        "the service offers the printer as the pages left it")
        self.assertEqual(service.stop(), 0)

    def test_gui_against_a_target_that_is_not_running(self):
        program = Pages(["/GUI", "127.0.0.1", "/p", str(harness.free_port())], self.state_dir)
        self.programs.append(program)
        before = self.client_values()
        self.driver.get(program.url())
        self.find(box(NOT_RUNNING))
        self.screenshot("gui-not-running.png")
        self.click(box(NOT_RUNNING) + "//button[text()='OK']")
        self.assertEqual(program.wait(), 0)
        self.assertEqual(self.client_values(), before)


if __name__ == "__main__":
    harness.main()
