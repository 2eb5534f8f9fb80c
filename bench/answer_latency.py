"""Command 8 (the packet size: an acknowledgement and four bytes of data) answered to a peer that
delays its ACKs, against the same to a peer that acknowledges every segment at once, in the same run.

The peer's delayed ACK is what an answer sent in two pieces waits for when the second piece is held
back until the first is acknowledged; a peer that sets TCP_QUICKACK before every read sees no such
wait. Each figure is the median of --rounds connections.

    python3 bench/answer_latency.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import print_server as ps  # noqa: E402
from service_options import add_service_options, service_from  # noqa: E402


def read_exact(sock, count, quick):
    data = b""
    while len(data) < count:
        if quick:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        piece = sock.recv(count - len(data))
        if not piece:
            raise RuntimeError("connection closed")
        data += piece
    return data


def one_answer(port, quick):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        read_exact(sock, 1, quick)  # the start byte
        if not quick:
            # Leave the connection's first quick-ACK phase, as a peer that has exchanged a little does.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 0)
        started = time.perf_counter()
        sock.sendall(ps.command_header(0, ps.CMD_QUERY_PK_SIZE))
        answer = read_exact(sock, 5, quick)
        elapsed = time.perf_counter() - started
        if answer[0] != ps.ACK_OK:
            raise RuntimeError("command 8 refused")
        return elapsed


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    service = service_from(args)
    try:
        service.start()
        service.run()
        delayed = statistics.median(one_answer(service.port, False) for _ in range(args.rounds))
        quick = statistics.median(one_answer(service.port, True) for _ in range(args.rounds))
    finally:
        service.stop()
        service.close()
        service.cleanup()
    met = delayed < 0.001
    print("command 8 to a peer that delays its ACKs: %.3f ms (peer that ACKs at once: %.3f ms, ratio %.2f; "
          "target under 1 ms: %s)" % (delayed * 1000, quick * 1000, delayed / quick, "met" if met else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
