"""Registry enumeration against its size: regtool's export of one key with --small and --large values
(defaults 1,000 and 4,000), each against the import of the same file (the baseline, a single batch),
in the same run. An enumeration that grows with the square of the count shows as an export that
grows much faster than the count, and far slower than the import; targets: the large key's export at
most twice its import, and the export's growth at most 1.5 times the growth of the count. Each figure
is the best of --rounds.

    python3 bench/registry_enum.py --orv32svc build/release/shell/Orv32svc \\
        --regtool build/release/tools/regtool/regtool --example-reg docs/examples/office-laser.reg
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from service_options import add_service_options, service_from  # noqa: E402

KEY = r"HKEY_LOCAL_MACHINE\SOFTWARE\Orvalis\Bench"


def measure(service, count, rounds):
    results = [measure_once(service, count, r) for r in range(rounds)]
    return min(r[0] for r in results), min(r[1] for r in results)


def measure_once(service, count, round_number):
    count_name = "%d_%d" % (count, round_number)
    path = os.path.join(service.state, "values%s.reg" % count_name)
    with open(path, "w", encoding="utf-8") as out:
        out.write("Windows Registry Editor Version 5.00\n\n[%s\\K%s]\n" % (KEY, count_name))
        for i in range(count):
            out.write('"Value %05d"="some text of value %d"\n' % (i, i))
    begun = time.perf_counter()
    service.reg("import", path)
    imported = time.perf_counter() - begun
    begun = time.perf_counter()
    service.reg("export", r"HKLM\SOFTWARE\Orvalis\Bench\K%s" % count_name,
                os.path.join(service.state, "out%s.reg" % count_name))
    exported = time.perf_counter() - begun
    return imported, exported


def main():
    parser = argparse.ArgumentParser()
    add_service_options(parser)
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--large", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    service = service_from(args)
    try:
        small = measure(service, args.small, args.rounds)
        large = measure(service, args.large, args.rounds)
    finally:
        service.cleanup()
    growth = large[1] / small[1]
    ok = large[1] <= 2 * large[0] and growth <= 1.5 * args.large / args.small
    for count, (imported, exported) in ((args.small, small), (args.large, large)):
        print("export of a key with %d values: %.3f s (import of the same: %.3f s, ratio %.2f)"
              % (count, exported, imported, exported / imported))
    print("export growth from %d to %d values: %.2fx for %.1fx the values (targets: export at most twice the import, "
          "growth at most 1.5x the values': %s)" % (args.small, args.large, growth, args.large / args.small,
                                                    "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
