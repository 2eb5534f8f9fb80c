"""The command-line options that say where the service and its tools are, shared by the benchmarks."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import harness  # noqa: E402


def add_service_options(parser):
    parser.add_argument("--orv32svc", required=True)
    parser.add_argument("--regtool", required=True)
    parser.add_argument("--example-reg", required=True)


def service_from(args):
    """A service in a fresh state directory, not started yet."""
    harness.ARGS, _ = harness.parse_arguments(["--orv32svc", args.orv32svc, "--regtool", args.regtool,
                                               "--example-reg", args.example_reg])
    return harness.Service()


def directory_service(args, values=()):
    """A service with the example printer writing its jobs to a new directory of its state directory,
    configured (with `values` in the client's key) but not started; the service and that directory."""
    service = service_from(args)
    out = os.path.join(service.state, "out")
    os.mkdir(out)
    service.start(values)
    service.directory_printer(harness.EXAMPLE_PRINTER, out)
    return service, out
