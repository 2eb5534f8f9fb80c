"""Job throughput of Orv32svc against plain zlib, in the same run.

Sends one job of --size MiB (default 256) uncompressed, in packets of the service's PacketSize (64 KiB
when it reports 0), over loopback to a directory printer, and inflates the same packets into a file
with zlib directly; prints the ratio of the two speeds (target: at least 1.3) and the service's peak
resident memory during a small job and during the large one (it must not grow with the job's size).
The job's output is checked against the data sent.

The protocol is strictly request and answer: the server sends a packet and waits for its
acknowledgement. On a virtual machine, waking a process on another CPU costs tens of microseconds
each way, more than the service's own work per packet, so by default the benchmark, and with it the
service it starts, runs on one CPU (--cpu, or --no-pin to let the scheduler choose); the baseline runs
on the same CPU. Each figure is the best of --rounds runs, taken in turns.

    python3 bench/job_throughput.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import hashlib
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
from harness import EXAMPLE_PRINTER, job_files, wait_until  # noqa: E402
from service_options import add_service_options, service_from  # noqa: E402


def make_packets(total, size):
    """Compressed packets of printer-like data (text runs with varying bytes), and the data's digest."""
    base = bytearray()
    seed = 12345
    while len(base) < (1 << 20) + size:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        base += b"%d 0 0 %d re f\n" % (seed % 5000, seed % 977) + bytes([seed & 0xFF]) * (seed % 7)
    digest = hashlib.sha256()
    packets = []
    sent = 0
    index = 0
    while sent < total:
        length = min(size, total - sent)
        start = (index * 7919) % (1 << 20)
        piece = bytes(base[start:start + length])
        piece = struct.pack("<I", index) + piece[4:] if length >= 4 else piece
        digest.update(piece)
        sent += length
        index += 1
        sequence = 0 if sent >= total else (index % 65535) + 1
        compressed = zlib.compress(piece, 6)
        packets.append(struct.pack("<HII", sequence, len(compressed), length) + compressed)
    return packets, digest.hexdigest()


def baseline(packets, path):
    """Plain zlib: every packet inflated and appended to a file, which is then flushed to disk."""
    started = time.perf_counter()
    with open(path, "wb") as out:
        for p in packets:
            compressed_size, original = struct.unpack_from("<II", p, 2)
            out.write(zlib.decompress(p[10:10 + compressed_size], bufsize=max(original, 1)))
        out.flush()
        os.fsync(out.fileno())
    return time.perf_counter() - started


def send(port, printer_id, packets):
    with ps.Connection(port, timeout=600) as c:
        started = time.perf_counter()
        c.send(ps.command_header(printer_id, ps.CMD_SEND_PRINT_DATA_COMPREX))
        assert c.ack() == ps.ACK_OK
        c.send(ps.job_header(document="bench"))
        assert c.ack() == ps.ACK_OK
        for p in packets:
            c.send(p)
            ack = c.ack()
            if ack != ps.ACK_OK:
                raise RuntimeError("packet refused with ack %d" % ack)
        return time.perf_counter() - started


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def pin(cpu):
    """Puts this process (and the service it starts) on one CPU; the CPU chosen, or None."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = cpu if cpu is not None else allowed[-1]
    if chosen not in allowed:
        raise SystemExit("CPU %d is not available to this process (allowed: %s)" % (chosen, allowed))
    os.sched_setaffinity(0, {chosen})
    return chosen


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--size", type=int, default=256, help="MiB of uncompressed job data")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side; the best counts")
    parser.add_argument("--cpu", type=int, help="the CPU to run on (default: the last one allowed)")
    parser.add_argument("--no-pin", action="store_true", help="leave the CPUs to the scheduler")
    args = parser.parse_args()
    if args.size < 1 or args.rounds < 1:
        parser.error("--size and --rounds must be at least 1")
    cpu = None if args.no_pin else pin(args.cpu)

    service = service_from(args)
    out = os.path.join(service.state, "out")
    os.mkdir(out)
    try:
        service.start()
        service.directory_printer(EXAMPLE_PRINTER, out)
        service.run()
        printer = ps.printer_ids(service.port)[EXAMPLE_PRINTER]
        packet_bytes = ps.packet_size(service.port) or 65536

        print("preparing %d MiB in packets of %d bytes..." % (args.size, packet_bytes))
        small, _ = make_packets(16 << 20, packet_bytes)
        packets, expected = make_packets(args.size << 20, packet_bytes)
        compressed = sum(len(p) for p in packets)

        can_reset = reset_peak(service.pid())
        send(service.port, printer, small)
        small_peak = peak_rss_kib(service.pid())
        wait_until(lambda: len(job_files(out)) == 1, 60)
        for path in job_files(out):
            os.remove(path)

        base_times = []
        service_times = []
        service_cpu = None
        large_peak = 0
        ok = True
        for round_number in range(args.rounds):
            base_times.append(baseline(packets, os.path.join(service.state, "baseline.out")))
            os.remove(os.path.join(service.state, "baseline.out"))
            reset_peak(service.pid())
            cpu_before = cpu_seconds(service.pid())
            service_times.append(send(service.port, printer, packets))
            used = cpu_seconds(service.pid()) - cpu_before
            service_cpu = used if service_cpu is None else min(service_cpu, used)
            large_peak = max(large_peak, peak_rss_kib(service.pid()))
            wait_until(lambda: len(job_files(out)) == 1, 60)
            files = job_files(out)
            ok = ok and len(files) == 1 and digest_of(files[0]) == expected
            for path in files:
                os.remove(path)
            print("round %d: zlib %.2f s, service %.2f s" % (round_number + 1, base_times[-1], service_times[-1]))
        base_time = min(base_times)
        service_time = min(service_times)

        mib = args.size
        print("CPU: %s" % ("%d (client, service and baseline)" % cpu if cpu is not None else "not pinned"))
        print("job: %d MiB uncompressed, %.1f MiB compressed, %d packets" % (mib, compressed / 2**20, len(packets)))
        print("zlib inflate to a file: %.2f s (%.0f MiB/s)" % (base_time, mib / base_time))
        print("service:                %.2f s (%.0f MiB/s)" % (service_time, mib / service_time))
        print("ratio (service / zlib): %.2f  (target >= 1.3)" % (base_time / service_time))
        print("service CPU time during the job: %.2f s (best round; the rest of its time it waits for the next packet)"
              % service_cpu)
        print("service peak RSS: %d KiB during a 16 MiB job, %d KiB during the %d MiB job%s"
              % (small_peak, large_peak, mib, "" if can_reset else " (peak since start: clear_refs refused)"))
        print("output matches the data sent: %s" % ("yes" if ok else "NO"))
        return 0 if ok else 1
    finally:
        service.stop()
        service.close()
        service.cleanup()


if __name__ == "__main__":
    sys.exit(main())
