"""CPU time of an idle Orv32svc.

Starts the service with the example printer and its background threads (printer observation, registry
watchers, the spooler observer), lets it settle, then leaves it alone for --seconds (default 60) and
reads the process's user and system time from /proc before and after. Prints the share of one core it
used (target: under 1 %), the wake-ups of its threads per second, and the busiest threads. With
--debug-level the trace log is on at that level and its growth during the idle time is printed too.

    python3 bench/idle_cpu.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import os
import sys
import time

from service_options import add_service_options, service_from

TICK = os.sysconf("SC_CLK_TCK")


def stat_cpu_seconds(path):
    """User and system time from a /proc stat file (a process's or one of its threads')."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def switches(status_path):
    """Voluntary and involuntary context switches from a /proc status file."""
    total = 0
    with open(status_path) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def threads(pid):
    """Per thread: (CPU seconds, context switches), by thread id."""
    result = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            result[int(tid)] = (stat_cpu_seconds(os.path.join(base, tid, "stat")),
                                switches(os.path.join(base, tid, "status")))
        except OSError:
            pass  # the thread ended meanwhile
    return result


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--seconds", type=float, default=60, help="idle time measured")
    parser.add_argument("--settle", type=float, default=5, help="seconds after start before measuring")
    parser.add_argument("--debug-level", type=int, help="trace log on at this level (DebugLevel mask)")
    args = parser.parse_args()
    if args.seconds <= 0 or args.settle < 0:
        parser.error("--seconds must be positive and --settle not negative")

    service = service_from(args)
    trace = os.path.join(service.state, "trace.log")
    try:
        extra = []
        if args.debug_level is not None:
            extra = [("DebugLevel", "REG_DWORD", str(args.debug_level)), ("DebugFile", "REG_SZ", trace)]
        service.start(extra)
        service.run()
        time.sleep(args.settle)
        pid = service.pid()

        cpu_before = stat_cpu_seconds("/proc/%d/stat" % pid)
        threads_before = threads(pid)
        trace_before = os.path.getsize(trace) if os.path.exists(trace) else 0
        started = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - started
        cpu_after = stat_cpu_seconds("/proc/%d/stat" % pid)
        threads_after = threads(pid)
        trace_after = os.path.getsize(trace) if os.path.exists(trace) else 0
        if service.process.poll() is not None:
            raise SystemExit("the service ended during the measurement:\n" + service.output())

        used = cpu_after - cpu_before
        share = 100.0 * used / elapsed
        per_thread = []
        for tid, (cpu, count) in threads_after.items():
            cpu_then, count_then = threads_before.get(tid, (0.0, 0))
            per_thread.append((cpu - cpu_then, count - count_then, tid))
        woken = sum(count for _, count, _ in per_thread)
        busiest = sorted(per_thread, reverse=True)[:5]

        print("idle for %.1f s with %d threads" % (elapsed, len(threads_after)))
        print("service CPU time: %.2f s = %.2f %% of one core  (target < 1 %%)" % (used, share))
        print("context switches: %.0f a second" % (woken / elapsed))
        for cpu, count, tid in busiest:
            print("  thread %d: %.2f s CPU, %.0f switches a second" % (tid, cpu, count / elapsed))
        if args.debug_level is not None:
            print("trace log: %.1f KiB after the start, growing %.1f KiB a minute (DebugLevel %d)"
                  % (trace_before / 1024.0, (trace_after - trace_before) / 1024.0 * 60.0 / elapsed, args.debug_level))
        return 0
    finally:
        service.stop()
        service.close()
        service.cleanup()


if __name__ == "__main__":
    sys.exit(main())
