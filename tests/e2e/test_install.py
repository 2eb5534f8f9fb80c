"""Installing and removing the service: /install writes a systemd unit into a unit directory of the
test's own, which systemd-analyze accepts (where it is installed) and which starts the program as
scripts/run starts it, with the state directory of a root service; /uninstall removes it. The service
logon dialog is then worked through the desktop page with a real browser. The unit is read here with
shlex and plain text functions, not with the program's own code."""
import argparse
import json
import os
import queue
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser

ARGS = None
WAIT = 30
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SERVICE_FILE = "orv32svc.service"


def read_unit(path):
    """The unit's keys and their values, in the order written (a key may come more than once)."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith(("#", ";", "[")) or "=" not in line:
                continue
            key, value = line.split("=", 1)
            entries.append((key, value))
    return entries


def unit_words(value):
    """A unit's command line as systemd splits it: quoted words, %% and $$ standing for themselves."""
    return [w.replace("%%", "%").replace("$$", "$") for w in shlex.split(value)]


def run_script_command():
    """The program and arguments scripts/run starts, from its last exec line."""
    with open(os.path.join(ROOT, "scripts", "run"), encoding="utf-8") as f:
        execs = [line.strip() for line in f if line.strip().startswith("exec ")]
    words = shlex.split(execs[-1])[1:]
    return os.path.basename(words[0]), words[1:]


class Installation(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="install-")
        self.units = os.path.join(self.tmp, "units")
        self.state = os.path.join(self.tmp, "state")
        os.makedirs(self.units)
        os.makedirs(self.state)
        self.env = dict(os.environ, ORV_UNIT_DIR=self.units, ORV_STATE_DIR=self.state)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def program(self, *arguments):
        return subprocess.run([ARGS.orv32svc, *arguments], env=self.env, capture_output=True, text=True,
                              timeout=WAIT, stdin=subprocess.DEVNULL)

    def unit_path(self):
        return os.path.join(self.units, SERVICE_FILE)

    def check_unit(self, user):
        entries = read_unit(self.unit_path())
        values = dict(entries)
        exec_start = unit_words(values["ExecStart"])
        program, arguments = run_script_command()
        self.assertEqual(exec_start[0], os.path.realpath(ARGS.orv32svc))
        self.assertEqual(os.path.basename(exec_start[0]), program)
        self.assertEqual(exec_start[1:], arguments)
        self.assertEqual(values.get("User"), user)
        self.assertEqual(values.get("WantedBy"), "multi-user.target")
        self.assertTrue(values["Description"].startswith("Orvalis Client component that receives"))
        # The state directory regtool names for root, as the service running as root would use it.
        where_env = {k: v for k, v in os.environ.items() if k not in ("ORV_STATE_DIR", "XDG_STATE_HOME")}
        if os.geteuid() == 0:
            root_state = subprocess.run([ARGS.regtool, "where"], env=where_env, capture_output=True, text=True,
                                        timeout=WAIT).stdout.strip()
            self.assertIn(("Environment", json.dumps("ORV_STATE_DIR=" + root_state)), entries)
        if shutil.which("systemd-analyze"):
            verify = subprocess.run(["systemd-analyze", "verify", self.unit_path()], capture_output=True, text=True,
                                    timeout=WAIT)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_install_then_remove(self):
        result = self.program("/install", "/q")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("systemd does not manage", result.stderr)
        self.check_unit(None)

        # Over the existing unit, with an account from the switches; the password is never written.
        result = self.program("/install", "/q", "/username", "daemon", "/password", "Not-written-7")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_unit("daemon")
        with open(self.unit_path(), encoding="utf-8") as f:
            self.assertNotIn("Not-written-7", f.read())
        self.assertEqual(sorted(os.listdir(self.units)), [SERVICE_FILE])

        result = self.program("/uninstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[Orv32svc] Service removed successfully.", result.stderr)
        self.assertEqual(os.listdir(self.units), [])

        result = self.program("/deinstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("[Orv32svc] Service Orvclnt32 not found:", result.stderr)

    def test_an_account_without_password_is_refused(self):
        result = self.program("/install", "/q", "/username", "daemon")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(os.listdir(self.units), [])


def dialog_xpath(caption, text=None):
    inner = f"[div[@class='cap' and text()={json.dumps(caption)}]]"
    if text is not None:
        inner += f"[.//div[text()={json.dumps(text)}]]"
    return f"//div[@class='dlg']{inner}"


class LogonDialogPage(unittest.TestCase):
    """/install without /q shows the service logon dialog on the desktop page."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="install-page-")
        self.units = os.path.join(self.tmp, "units")
        os.makedirs(self.units)
        env = dict(os.environ, ORV_UNIT_DIR=self.units, ORV_STATE_DIR=os.path.join(self.tmp, "state"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.proc = subprocess.Popen([ARGS.orv32svc, "/install"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.url = None
        while self.url is None:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise AssertionError("the installer ended without a page")
            if line.startswith("Open the dialogs of this program at "):
                self.url = line.rsplit(" ", 1)[1]
        self.driver, self.wait = browser.start_chromium(self.tmp, WAIT)

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def tearDown(self):
        self.driver.quit()
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def click(self, xpath):
        browser.click(self.wait, xpath)

    def type_into(self, xpath, text):
        browser.type_into(self.wait, xpath, text)

    def wait_for_value_length(self, xpath, length):
        self.wait.until(lambda d: len(d.find_element(By.XPATH, xpath).get_attribute("value")) == length)

    def test_the_dialog_refuses_then_installs_as_the_system_account(self):
        self.driver.get(self.url)
        logon = dialog_xpath("Service") + "[.//label[text()='This account:']]"
        self.click(logon + "//div[label[text()='This account:']]/input")
        account = logon + "//input[@type='text']"
        self.wait.until(lambda d: d.find_element(By.XPATH, account).is_enabled())
        self.type_into(account, "daemon")
        self.wait.until(lambda d: d.find_element(By.XPATH, account).get_attribute("value") == "daemon")
        password = f"({logon}//input[@type='password'])[1]"
        confirmation = f"({logon}//input[@type='password'])[2]"
        # The asterisks give way to the first key.
        self.wait_for_value_length(password, 12)
        self.type_into(password, "nope")
        self.wait_for_value_length(password, 4)
        self.type_into(confirmation, "nope2")
        self.wait_for_value_length(confirmation, 5)
        self.click(logon + "//button[text()='OK']")
        self.click(dialog_xpath("Service", "Passwords do not match") + "//button[text()='OK']")

        self.type_into(confirmation, Keys.BACKSPACE)
        self.wait_for_value_length(confirmation, 4)
        self.click(logon + "//button[text()='OK']")
        # No password of this machine's daemon account is "nope".
        self.click(dialog_xpath("Service", "Invalid user name and/or password") + "//button[text()='OK']")

        self.click(logon + "//div[label[text()='System account']]/input")
        self.wait.until(lambda d: not d.find_element(By.XPATH, account).is_enabled())
        self.click(logon + "//button[text()='OK']")
        self.click(dialog_xpath("Orv32svc", "Service registered successfully.") + "//button[text()='OK']")
        self.assertEqual(self.proc.wait(timeout=WAIT), 0)
        values = dict(read_unit(os.path.join(self.units, SERVICE_FILE)))
        self.assertNotIn("User", values)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.orv32svc = os.path.abspath(ARGS.orv32svc)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
