"""One raw job through the service to a print system queue against `lp -o raw` of the same file to the
same queue, in one run: a private CUPS server (tests/e2e/private_cups.py) with a raw queue whose
backend writes each job to a file; both sides are timed from the first byte sent until the queue's
file is complete, and both files must equal the data. Prints each time and the ratio (the service's
path should be at least as fast: ratio >= 1.0)."""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
import private_cups  # noqa: E402
from harness import wait_until  # noqa: E402
from job_throughput import make_packets, send  # noqa: E402
from service_options import add_service_options, service_from  # noqa: E402


def wait_job(cups, before, size, timeout=600):
    found = []

    def complete():
        for job_id, path in ((int(e[4:-4]), cups.path("out", e)) for e in os.listdir(cups.path("out"))
                             if e.startswith("job-") and e.endswith(".bin")):
            if job_id not in before and os.path.getsize(path) >= size:
                found.append(path)
                return True
        return False
    if not wait_until(complete, timeout, 0.01):
        raise RuntimeError("the queue's file did not arrive")
    return found[0]


def known_jobs(cups):
    return {int(e[4:-4]) for e in os.listdir(cups.path("out")) if e.startswith("job-") and e.endswith(".bin")}


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--size", type=int, default=256, help="MiB of job data")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side; the best counts")
    args = parser.parse_args()
    reason = private_cups.available()
    if reason:
        raise SystemExit("cannot run: " + reason)
    total = args.size << 20
    packets, _ = make_packets(total, 65536)
    data = bytearray()
    import zlib
    import struct
    for p in packets:
        compressed_size, _ = struct.unpack_from("<II", p, 2)
        data += zlib.decompress(p[10:10 + compressed_size])
    with private_cups.PrivateCups() as cups, tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "job.bin")
        with open(source, "wb") as f:
            f.write(data)
        service = service_from(args)
        service.env.update(cups.environment({}))
        service.start()
        service.run()
        try:
            printer_id = ps.printer_ids(service.port)["raw"]
            best = {"service": None, "lp": None}

            def timed(side, run):
                before = known_jobs(cups)
                started = time.perf_counter()
                run()
                path = wait_job(cups, before, total)
                took = time.perf_counter() - started
                with open(path, "rb") as f:
                    if f.read() != data:
                        raise RuntimeError("the %s's job differs from the data" % side)
                os.remove(path)
                best[side] = took if best[side] is None else min(best[side], took)

            for _ in range(args.rounds):
                timed("service", lambda: send(service.port, printer_id, packets))
                timed("lp", lambda: cups.run("lp", "-d", "raw", "-o", "raw", source, timeout=600))
            best_service, best_lp = best["service"], best["lp"]
        finally:
            service.finish()
    print("print system job of %d MiB: service %.3f s, lp -o raw %.3f s, ratio %.2f (target >= 1.0)"
          % (args.size, best_service, best_lp, best_lp / best_service))


if __name__ == "__main__":
    main()
