"""A private CUPS server for the end-to-end tests: cupsd in the foreground with its own configuration,
spool, cache, state, logs and programs in one temporary directory, listening on a socket there and on a
loopback port (never the machine's /etc/cups or port 631), with two queues a test reads back:

- "raw": a raw queue feeding the backend "testfile", which writes each job byte for byte to
  out/job-<cups job id>.bin (and the backend's arguments to .args);
- "eve": an IPP Everywhere queue on a printer simulated by ippeveprinter, which keeps each document in
  eve/ and lists each finished one in eve/done.list.

Clients reach it through `environment()` (CUPS_SERVER and CUPS_SERVERROOT). Standard library only.
"""

import os
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import time

TESTFILE_BACKEND = """#!/bin/sh
# testfile:/DIR -> DIR/job-<job id>.bin (arguments: job user title copies options [file])
[ $# -eq 0 ] && { echo 'direct testfile "Unknown" "Test file backend"'; exit 0; }
dir=${DEVICE_URI#testfile:}
out="$dir/job-$1.bin"
printf '%s\\n' "$@" > "$out.args"
if [ -n "$6" ]; then cat "$6"; else cat; fi > "$out.tmp" || exit 1
mv "$out.tmp" "$out"
exit 0
"""

EVE_DONE = """#!/bin/sh
env | grep -E '^(IPP_|CONTENT_TYPE=)' | sort > "$1.env"
echo "$1" >> "${1%/*}/done.list"
"""

CUPS_FILES_CONF = """ServerRoot {d}/etc
RequestRoot {d}/spool
TempDir {d}/spool/tmp
CacheDir {d}/cache
StateDir {d}/state
ServerBin {d}/lib
ErrorLog {d}/log/error_log
AccessLog {d}/log/access_log
PageLog {d}/log/page_log
Printcap {d}/etc/printcap
SystemGroup root
User lp
Group lp
"""

CUPSD_CONF = """LogLevel warn
MaxLogSize 0
Listen 127.0.0.1:{port}
Listen {d}/run/cups.sock
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
MaxJobs 0
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow from 127.0.0.1
  Allow from @LOCAL
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""


def available():
    """The reason the private server cannot run here, or None."""
    for program in ("cupsd", "lpadmin", "lpstat", "ippeveprinter", "ipptool", "dbus-daemon"):
        if shutil.which(program) is None and not os.path.exists("/usr/sbin/" + program):
            return program + " is not installed"
    if os.geteuid() != 0:
        return "cupsd runs its backends as root only when started by root"
    return None


def _used_ports():
    try:
        out = subprocess.run(["ss", "-Htan"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return set()
    ports = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            ports.add(fields[3].rsplit(":", 1)[-1])
    return ports


def _port(taken):
    """A port below the ephemeral range that no socket uses in any state now."""
    used = _used_ports() | taken
    for _ in range(200):
        port = random.randint(10000, 31999)
        if str(port) not in used:
            taken.add(str(port))
            return port
    raise RuntimeError("no free port below the ephemeral range")


def _wait(condition, seconds, step=0.02):
    end = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


class PrivateCups:
    """cupsd, its message bus and the simulated IPP Everywhere printer. `start()` retries with new
    ports when a port was taken between the check and the bind."""

    def __init__(self, directory=None):
        self.own_directory = directory is None
        self.directory = directory or tempfile.mkdtemp(prefix="cups-", dir="/tmp")
        if len(self.directory) >= 80:
            raise RuntimeError("the directory is too long for a socket path: " + self.directory)
        self.processes = {}
        self.port = None
        self.eve_uri = None

    # -- paths and environment ---------------------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.directory, *parts)

    @property
    def socket(self):
        return self.path("run", "cups.sock")

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        env["CUPS_SERVER"] = self.socket
        env["CUPS_SERVERROOT"] = self.path("etc")
        return env

    def run(self, *arguments, check=True, timeout=30):
        result = subprocess.run(list(arguments), env=self.environment(), capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (" ".join(arguments), result.returncode,
                                                          result.stdout, result.stderr))
        return result

    # -- queues ------------------------------------------------------------------------------------
    def add_raw_queue(self, name):
        self.run("lpadmin", "-p", name, "-E", "-v", "testfile:" + self.path("out"))

    def remove_queue(self, name):
        self.run("lpadmin", "-x", name)

    def raw_jobs(self):
        """The finished raw jobs: {cups job id: bytes}."""
        jobs = {}
        for entry in os.listdir(self.path("out")):
            if entry.startswith("job-") and entry.endswith(".bin"):
                with open(self.path("out", entry), "rb") as f:
                    jobs[int(entry[4:-4])] = f.read()
        return jobs

    def eve_documents(self):
        """The documents the simulated printer finished, as paths."""
        try:
            with open(self.path("eve", "done.list")) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def job_states(self):
        """{job id: state word} of every job the server knows (lpstat -W all)."""
        out = self.run("lpstat", "-W", "all", "-l", "-o", check=False).stdout
        states = {}
        current = None
        for line in out.splitlines():
            if line and not line.startswith((" ", "\t")):
                word = line.split()[0]
                current = int(word.rsplit("-", 1)[-1]) if "-" in word and word.rsplit("-", 1)[-1].isdigit() else None
            elif current is not None and "Status:" in line:
                states[current] = line.split("Status:", 1)[1].strip()
        return states

    # -- life --------------------------------------------------------------------------------------
    def start(self):
        last = None
        for _ in range(3):
            try:
                self._start()
                return self
            except RuntimeError as error:
                last = error
                self.stop()
        raise last

    def _start(self):
        d = self.directory
        for sub in ("etc", "spool", "cache", "state", "log", "run", "out", "eve", "lib"):
            shutil.rmtree(self.path(sub), ignore_errors=True)
        for sub in ("etc/ppd", "spool/tmp", "cache", "state", "log", "run", "out", "eve", "lib/backend"):
            os.makedirs(self.path(sub), exist_ok=True)
        # lp must reach the spool, and cupsd checks that the backend directory is not writable by others.
        for sub in ("", "lib", "lib/backend"):
            os.chmod(self.path(sub) if sub else d, 0o755)
        for entry in os.listdir("/usr/lib/cups"):
            if entry != "backend":
                os.symlink(os.path.join("/usr/lib/cups", entry), self.path("lib", entry))
        for entry in os.listdir("/usr/lib/cups/backend"):
            os.symlink(os.path.join("/usr/lib/cups/backend", entry), self.path("lib", "backend", entry))
        with open(self.path("lib", "backend", "testfile"), "w") as f:
            f.write(TESTFILE_BACKEND)
        os.chmod(self.path("lib", "backend", "testfile"), 0o700)  # not world-executable: run as root
        with open(self.path("lib", "eve-done"), "w") as f:
            f.write(EVE_DONE)
        os.chmod(self.path("lib", "eve-done"), 0o755)

        taken = set()
        self.port = _port(taken)
        eve_port = _port(taken)
        self.eve_uri = "ipp://127.0.0.1:%d/ipp/print" % eve_port
        with open(self.path("etc", "cups-files.conf"), "w") as f:
            f.write(CUPS_FILES_CONF.format(d=d))
        with open(self.path("etc", "cupsd.conf"), "w") as f:
            f.write(CUPSD_CONF.format(d=d, port=self.port))

        # ippeveprinter's DNS-SD library needs a message bus even when it advertises nothing.
        self._launch("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + self.path("run", "dbus.sock")])
        self._launch("cupsd", ["cupsd", "-f", "-c", self.path("etc", "cupsd.conf"),
                               "-s", self.path("etc", "cups-files.conf")])
        if not _wait(lambda: os.path.exists(self.path("run", "dbus.sock")), 5):
            raise RuntimeError("dbus-daemon did not start")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.path("run", "dbus.sock"))
        self._launch("eve", ["ippeveprinter", "-n", "localhost", "-p", str(eve_port), "-d", self.path("eve"),
                             "-k", "-r", "off", "-c", self.path("lib", "eve-done"), "-2", "-s", "10,5",
                             "-f", "application/pdf,image/pwg-raster,image/urf,image/jpeg", "TestEve"], env)

        def scheduler_running():
            r = self.run("lpstat", "-r", check=False, timeout=10)
            return r.stdout.strip() == "scheduler is running"
        if not _wait(scheduler_running, 10):
            raise RuntimeError("cupsd did not start: " + self._log("error_log"))

        def printer_answers():
            if self.processes["eve"].poll() is not None:
                return False
            r = subprocess.run(["ipptool", "-T", "2", self.eve_uri,
                                "/usr/share/cups/ipptool/get-printer-attributes.test"],
                               capture_output=True, timeout=10)
            return r.returncode == 0
        if not _wait(printer_answers, 10, 0.05):
            raise RuntimeError("ippeveprinter did not start: " + self._log("eve.log"))
        # lpadmin returns before cupsd has built the IPP Everywhere queue's PPD; a job sent before
        # then meets a queue without a driver. waitjob=false only after the PPD exists: with it the
        # PPD is never made, and without it each job holds the queue a second after it ends.
        self.run("lpadmin", "-p", "eve", "-E", "-v", self.eve_uri, "-m", "everywhere")

        def ppd_ready():
            r = self.run("lpoptions", "-p", "eve", "-l", check=False, timeout=10)
            return any(line.startswith("PageSize") for line in r.stdout.splitlines())
        if not _wait(ppd_ready, 10, 0.05):
            raise RuntimeError("the IPP Everywhere queue got no driver: " + self._log("error_log"))
        self.run("lpadmin", "-p", "eve", "-v", self.eve_uri + "?waitjob=false")
        self.add_raw_queue("raw")
        self.run("lpadmin", "-d", "raw")
        # "scheduler is running" is the answer of any IPP server: prove the port is this cupsd's.
        tcp = dict(self.environment(), CUPS_SERVER="127.0.0.1:%d" % self.port)
        r = subprocess.run(["lpstat", "-v", "raw"], env=tcp, capture_output=True, text=True, timeout=10)
        if ("testfile:" + self.path("out")) not in r.stdout:
            raise RuntimeError("cupsd could not listen on port %d" % self.port)

    def _launch(self, name, arguments, env=None):
        log = open(self.path("log", name + ".log"), "wb")
        try:
            self.processes[name] = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=log,
                                                    stderr=subprocess.STDOUT, env=env)
        finally:
            log.close()

    def _log(self, name):
        try:
            with open(self.path("log", name), errors="replace") as f:
                return "".join(f.readlines()[-3:]).strip()
        except FileNotFoundError:
            return "(no log)"

    def stop(self):
        for name in ("eve", "cupsd", "dbus"):
            process = self.processes.pop(name, None)
            if process is None:
                continue
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(10)

    def cleanup(self):
        self.stop()
        if self.own_directory:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
