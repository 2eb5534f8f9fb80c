"""Many concurrent jobs against the same jobs one after another, in the same run.

Sends --jobs jobs (default 500) of --size MiB each (default 1) in packets of the service's PacketSize
(64 KiB when it reports 0) over loopback to a directory printer: first one job after another, each
started once the one before has had its last answer, then all at once, each on a connection of its
own, spread over --clients client processes (default 4). Every job's data differs from the others' (its number leads its first packet). Prints both
times, the ratio (target: at least 4 on a machine of 8 cores or more) and whether every printed file
matches one job's data, each exactly once. The time runs from the first header sent to the last job's
last answer, which the service gives only after the job's file is written and flushed to disk.

    python3 bench/concurrent_jobs.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import collections
import hashlib
import multiprocessing
import os
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
from harness import EXAMPLE_PRINTER, job_files, wait_until  # noqa: E402
from job_throughput import digest_of  # noqa: E402
from service_options import add_service_options, directory_service  # noqa: E402


def job_data(size):
    """Printer-like data (text runs with varying bytes) of `size` bytes."""
    data = bytearray()
    seed = 4711
    while len(data) < size:
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        data += b"%d 0 0 %d re f\n" % (seed % 5000, seed % 977) + bytes([seed & 0xFF]) * (seed % 7)
    return bytes(data[:size])


def make_jobs(count, size, packet_bytes):
    """Each job's packets and the digest of its data. The jobs share all packets but the first, whose
    leading bytes carry the job's number."""
    data = job_data(size)
    pieces = [data[at:at + packet_bytes] for at in range(0, len(data), packet_bytes)]
    tail = []
    for index, piece in enumerate(pieces[1:], start=1):
        sequence = 0 if index == len(pieces) - 1 else index + 1
        compressed = zlib.compress(piece, 6)
        tail.append(struct.pack("<HII", sequence, len(compressed), len(piece)) + compressed)
    rest = hashlib.sha256()
    for piece in pieces[1:]:
        rest.update(piece)
    jobs = []
    for number in range(count):
        first = struct.pack("<I", number) + pieces[0][4:]
        digest = hashlib.sha256(first)
        for piece in pieces[1:]:
            digest.update(piece)
        compressed = zlib.compress(first, 6)
        head = struct.pack("<HII", 0 if len(pieces) == 1 else 1, len(compressed), len(first)) + compressed
        jobs.append(([head] + tail, digest.hexdigest()))
    return jobs


def send(port, printer_id, packets):
    with ps.Connection(port, timeout=600) as c:
        c.send(ps.command_header(printer_id, ps.CMD_SEND_PRINT_DATA_COMPREX))
        if c.ack() != ps.ACK_OK:
            raise RuntimeError("job refused")
        c.send(ps.job_header(document="bench"))
        if c.ack() != ps.ACK_OK:
            raise RuntimeError("job header refused")
        for p in packets:
            c.send(p)
            ack = c.ack()
            if ack != ps.ACK_OK:
                raise RuntimeError("packet refused with ack %d" % ack)


def one_after_another(port, printer_id, jobs):
    started = time.perf_counter()
    for packets, _ in jobs:
        send(port, printer_id, packets)
    return time.perf_counter() - started


def _client(port, printer_id, jobs, go, results):
    """One client process: a thread a job, all started at `go`; reports its errors and its end."""
    errors = []

    def run(packets):
        go.wait()
        try:
            send(port, printer_id, packets)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=run, args=(packets,)) for packets, _ in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.put((time.perf_counter(), errors))


def all_at_once(port, printer_id, jobs, clients):
    """The jobs at once, spread over `clients` processes (one Python process cannot drive hundreds of
    connections fast enough: its threads take turns at one interpreter lock)."""
    context = multiprocessing.get_context("fork")
    go = context.Event()
    results = context.Queue()
    processes = [context.Process(target=_client, args=(port, printer_id, jobs[i::clients], go, results))
                 for i in range(clients)]
    for process in processes:
        process.start()
    time.sleep(1.0)  # every process has its threads waiting
    started = time.perf_counter()
    go.set()
    ends, errors = [], []
    for _ in processes:
        end, failed = results.get()
        ends.append(end)
        errors += failed
    for process in processes:
        process.join()
    if errors:
        raise RuntimeError("%d jobs failed, the first: %s" % (len(errors), errors[0]))
    return max(ends) - started


def check_and_clear(out, jobs):
    """Whether the printed files are the jobs' data, each exactly once; the files go."""
    wait_until(lambda: len(job_files(out)) >= len(jobs), 120)
    files = job_files(out)
    printed = collections.Counter(digest_of(path) for path in files)
    for path in files:
        os.remove(path)
    return printed == collections.Counter(digest for _, digest in jobs)


def machine():
    return "%d cores, load average %.1f / %.1f / %.1f" % (os.cpu_count(), *os.getloadavg())


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--jobs", type=int, default=500)
    parser.add_argument("--size", type=int, default=1, help="MiB of uncompressed data a job")
    parser.add_argument("--clients", type=int, default=4, help="client processes that share the concurrent jobs")
    args = parser.parse_args()
    if args.jobs < 1 or args.size < 1:
        parser.error("--jobs and --size must be at least 1")

    service, out = directory_service(args)
    try:
        service.run()
        printer = ps.printer_ids(service.port)[EXAMPLE_PRINTER]
        packet_bytes = ps.packet_size(service.port) or 65536
        print("preparing %d jobs of %d MiB in packets of %d bytes..." % (args.jobs, args.size, packet_bytes))
        jobs = make_jobs(args.jobs, args.size << 20, packet_bytes)
        print("machine: " + machine(), flush=True)
        serial = one_after_another(service.port, printer, jobs)
        serial_ok = check_and_clear(out, jobs)
        print("one after another: %.2f s" % serial, flush=True)
        concurrent = all_at_once(service.port, printer, jobs, max(1, min(args.clients, args.jobs)))
        concurrent_ok = check_and_clear(out, jobs)
        print("all at once:       %.2f s" % concurrent)
        print("ratio (one after another / all at once): %.2f  (target >= 4 with 8 cores or more)"
              % (serial / concurrent))
        print("machine: " + machine())
        ok = serial_ok and concurrent_ok
        print("every job printed byte for byte, once: %s" % ("yes" if ok else "NO"))
        return 0 if ok and serial / concurrent >= 4 else 1
    finally:
        service.stop()
        service.close()
        service.cleanup()


if __name__ == "__main__":
    sys.exit(main())
