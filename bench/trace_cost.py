"""The job benchmark's job with the trace log at DebugLevel 15 against the same job with tracing off,
in the same run: two services on one state layout each, the packets of job_throughput.py, the best of
--rounds for each side, taken in turns. Prints the ratio (target at most 1.3) and the trace lines the
traced job wrote.

    python3 bench/trace_cost.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
from harness import CLIENT_KEY, EXAMPLE_PRINTER, job_files, wait_until  # noqa: E402
from job_throughput import make_packets, pin, send  # noqa: E402
from service_options import add_service_options, directory_service  # noqa: E402


def started(args, traced):
    # The trace file's path is in the state directory, which exists only once the service is made.
    service, out = directory_service(args)
    trace = os.path.join(service.state, "trace.log")
    if traced:
        service.reg("set", CLIENT_KEY, "DebugLevel", "REG_DWORD", "15")
        service.reg("set", CLIENT_KEY, "DebugFile", "REG_SZ", trace)
    service.run()
    return service, out, trace


def run_job(service, out, packets):
    printer = ps.printer_ids(service.port)[EXAMPLE_PRINTER]
    seconds = send(service.port, printer, packets)
    wait_until(lambda: len(job_files(out)) == 1, 60)
    for path in job_files(out):
        os.remove(path)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--size", type=int, default=64, help="MiB of uncompressed job data")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-pin", action="store_true")
    args = parser.parse_args()
    if not args.no_pin:
        pin(None)
    packets, _ = make_packets(args.size << 20, 65536)
    plain, plain_out, _ = started(args, False)
    traced, traced_out, trace = started(args, True)
    try:
        off, on = [], []
        lines_before = os.path.getsize(trace) if os.path.exists(trace) else 0
        for _ in range(args.rounds):
            off.append(run_job(plain, plain_out, packets))
            on.append(run_job(traced, traced_out, packets))
        traced_bytes = (os.path.getsize(trace) if os.path.exists(trace) else 0) - lines_before
    finally:
        for service in (plain, traced):
            service.stop()
            service.close()
            service.cleanup()
    ratio = min(on) / min(off)
    met = ratio <= 1.3
    print("job of %d MiB with tracing at level 15: %.2f s (tracing off: %.2f s, ratio %.2f; target at most 1.3: %s; "
          "%.1f MiB of trace written by %d jobs)" % (args.size, min(on), min(off), ratio, "met" if met else "NOT met",
                                                    traced_bytes / 2**20, args.rounds))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
