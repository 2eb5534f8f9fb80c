"""Every benchmark in one run, each printing its figures with their baselines and ratios; the machine's
cores and load averages are printed before and after, since the figures depend on them.

    python3 bench/run_all.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg

Exits with 1 when a benchmark failed or missed its target.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCHMARKS = [
    ("job throughput", "job_throughput.py", []),
    ("concurrent jobs", "concurrent_jobs.py", []),
    ("trace cost", "trace_cost.py", []),
    ("printer count", "printer_count.py", []),
    ("answer latency", "answer_latency.py", []),
    ("registry enumeration", "registry_enum.py", []),
]


def machine():
    load = os.getloadavg()
    return "%d cores, load average %.1f / %.1f / %.1f (1, 5, 15 min)" % (os.cpu_count(), *load)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--example-reg", required=True)
    parser.add_argument("--only", action="append", help="run only the benchmark of this file name")
    args = parser.parse_args()
    common = ["--orv32svc", args.orv32svc, "--regtool", args.regtool, "--example-reg", args.example_reg]
    print("machine before: " + machine(), flush=True)
    failed = []
    for name, script, extra in BENCHMARKS:
        if args.only and script not in args.only:
            continue
        print("== %s (%s)" % (name, script), flush=True)
        result = subprocess.run([sys.executable, os.path.join(HERE, script)] + common + extra)
        if result.returncode != 0:
            failed.append(name)
    print("machine after: " + machine())
    if failed:
        print("missed or failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
