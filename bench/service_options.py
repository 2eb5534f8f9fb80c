"""The command-line options that say where the service and its tools are, shared by the benchmarks."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from service import Service  # noqa: E402


def add_service_options(parser):
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--example-reg", required=True)


def service_from(args):
    """A service in a fresh state directory, not started yet."""
    return Service(args.orv32svc, args.regtool, args.example_reg)
