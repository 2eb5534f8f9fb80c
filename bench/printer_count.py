"""Printer lookups against the number of printers, in the same run.

Starts the service once with the example printer alone (the baseline) and once with --printers
printers (default 5000) registered, and measures for each: the start until the port answers, a small
job to a directory printer (median of --jobs: each job ends in an fsync, whose outliers on a shared
disk would swamp a mean), the answers of commands 2 and 14 (the printer-ID lists,
mean of 10), the latter once the start's background work has ended, and how long a printer added with regtool takes to appear in the ID list (the printer
list's observation delivers 6 s after the last report, its quiet period).

    python3 bench/printer_count.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
from harness import EXAMPLE_PRINTER, job_files, wait_until  # noqa: E402
from job_throughput import cpu_seconds  # noqa: E402
from service_options import add_service_options, directory_service  # noqa: E402

CMD_GET_PRINTER_ID_LISTW = 14
QUIET_PERIOD = 6.0


def printers_reg(names):
    lines = ["Windows Registry Editor Version 5.00", ""]
    for name in names:
        lines += ["[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" + name + "]",
                  '"Name"="' + name + '"', '"Printer Driver"="Office Laser Driver"', '"Port"="NUL:"',
                  '"Datatype"="RAW"', '"Attributes"=dword:00000040', '"Status"=dword:00000000', ""]
    return "\n".join(lines)


def settle(pid, limit=60.0):
    """Waits until the service's start-up work in the background (the printer list's observation and
    caches) is done: under 5 % of a core over half a second. The seconds it took."""
    begun = time.perf_counter()
    while time.perf_counter() - begun < limit:
        before = cpu_seconds(pid)
        time.sleep(0.5)
        if cpu_seconds(pid) - before < 0.025:
            break
    return time.perf_counter() - begun


def list_answer(port, command):
    """Seconds from the header to the whole list, and the list's size."""
    with ps.Connection(port) as c:
        started = time.perf_counter()
        c.send(ps.command_header(0, command))
        if c.ack() != ps.ACK_OK:
            raise RuntimeError("command %d refused" % command)
        size, = struct.unpack("<I", c.read(4))
        c.read(size)
        return time.perf_counter() - started, size


def measure(args, count):
    service, out = directory_service(args)
    try:
        if count > 1:
            names = ["Bench %05d" % i for i in range(count - 1)]
            service.regtool.import_text(printers_reg(names), service.state)
        started = time.perf_counter()
        service.run()
        start_time = time.perf_counter() - started
        settled = settle(service.pid())

        printer = ps.printer_ids(service.port)[EXAMPLE_PRINTER]
        data = bytes(range(256)) * 16  # 4 KiB
        ps.send_job(service.port, printer, data)  # the first job warms the paths
        wait_until(lambda: len(job_files(out)) == 1, 60)
        for path in job_files(out):
            os.remove(path)
        times = []
        for _ in range(args.jobs):
            begun = time.perf_counter()
            acks = ps.send_job(service.port, printer, data)
            times.append(time.perf_counter() - begun)
            if any(a != ps.ACK_OK for a in acks):
                raise RuntimeError("job refused: %r" % acks)
        wait_until(lambda: len(job_files(out)) == args.jobs, 60)
        job_time = statistics.median(times)

        lists = {}
        for command in (ps.CMD_GET_PRINTER_ID_LIST, CMD_GET_PRINTER_ID_LISTW):
            answers = [list_answer(service.port, command) for _ in range(10)]
            lists[command] = sum(a[0] for a in answers) / len(answers)

        added = "Bench added"
        service.regtool.import_text(printers_reg([added]), service.state)
        begun = time.perf_counter()
        seen = wait_until(lambda: added in ps.printer_ids(service.port), 120, step=0.1)
        appear = time.perf_counter() - begun if seen else float("inf")
        return {"start": start_time, "settle": settled, "job": job_time, "cmd2": lists[ps.CMD_GET_PRINTER_ID_LIST],
                "cmd14": lists[CMD_GET_PRINTER_ID_LISTW], "appear": appear}
    finally:
        service.stop()
        service.close()
        service.cleanup()


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--printers", type=int, default=5000)
    parser.add_argument("--jobs", type=int, default=50)
    args = parser.parse_args()

    base = measure(args, 1)
    many = measure(args, args.printers)
    n = args.printers
    rows = [
        ("start until listening", "start", "%.3f s", "under 2 s", many["start"] < 2.0),
        ("4 KiB job", "job", "%.4f s", "within 10 % of 1 printer", many["job"] <= base["job"] * 1.10),
        ("command 2 answer", "cmd2", "%.4f s", "under 10 ms", many["cmd2"] < 0.010),
        ("command 14 answer", "cmd14", "%.4f s", "under 10 ms", many["cmd14"] < 0.010),
        ("printer added with regtool in the ID list", "appear", "%.2f s",
         "within the %.0f s quiet period (+1 s)" % QUIET_PERIOD, many["appear"] <= QUIET_PERIOD + 1.0),
    ]
    print("background start-up work after listening: %.1f s with %d printers (1 printer: %.1f s); the figures "
          "below are taken after it" % (many["settle"], n, base["settle"]))
    ok = True
    for label, key, fmt, target, met in rows:
        ratio = many[key] / base[key] if base[key] > 0 else float("inf")
        print(("%s with %d printers: " + fmt + " (1 printer: " + fmt + ", ratio %.2f; target %s: %s)")
              % (label, n, many[key], base[key], ratio, target, "met" if met else "NOT met"))
        ok = ok and met
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
