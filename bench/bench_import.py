"""Import time of `vorn_memory` against `mem0`, each in a fresh interpreter.

The library imports the engine, so the ratio is what the library adds on top of the engine's own
import. Prints the wall time of each (median over interleaved rounds) and the ratio vorn/mem0: min,
median and the interval its verdict rests on (_support.Decision); goal: at most 1.10, more rounds
while the interval straddles it, up to --max-rounds. Needs no services:

    .venv/bin/python bench/bench_import.py [--rounds 15] [--max-rounds 45]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys

from _support import Decision, max_rounds, ratio_values, rounds_arg, undecided_note, until_decided

GOAL = 1.10
PROBE = ("import time; t = time.perf_counter(); import {module}; "
         "print(time.perf_counter() - t)")
# What `import vorn_memory` loads besides itself; importing them first leaves the library's own
# share, which a busy machine blurs far less than a whole second of engine import.
DEPENDENCIES = "mem0, mem0.llms.base, vorn_core, vorn_inference, vorn_guardrail"
OWN_PROBE = "import " + DEPENDENCIES + "; " + PROBE


def import_seconds(module: str, probe: str = PROBE) -> float:
    env = dict(os.environ, MEM0_TELEMETRY="False")
    out = subprocess.run([sys.executable, "-c", probe.format(module=module)], env=env,
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rounds_arg(parser, 15)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless the row is decided within the goal")
    args = parser.parse_args()
    import_seconds("vorn_memory")  # warm the file cache for both
    import_seconds("mem0")
    ours, theirs, own = [], [], []

    def one_round(r):
        order = [("vorn_memory", ours), ("mem0", theirs)]
        for module, into in (order if r % 2 == 0 else order[::-1]):
            into.append(import_seconds(module))
        own.append(import_seconds("vorn_memory", OWN_PROBE))

    decision, = asyncio.run(until_decided(
        one_round, lambda: [Decision(ratio_values(ours, theirs), GOAL)],
        rounds=args.rounds, max_rounds=max_rounds(args)))
    print(f"import in a fresh interpreter, {decision.rounds} interleaved rounds; "
          f"ratio = vorn_memory/mem0 (goal <= {GOAL:.2f})")
    print(f"{'import vorn_memory':22}{statistics.median(ours) * 1e3:>9.0f} ms")
    print(f"{'import mem0':22}{statistics.median(theirs) * 1e3:>9.0f} ms")
    print(f"{'library own share':22}{statistics.median(own) * 1e3:>9.0f} ms  "
          f"(vorn_memory after its dependencies; min {min(own) * 1e3:.0f} ms)")
    print(f"{'ratio':22}{decision.cell()}")
    print(undecided_note([] if decision.decided else [f"import ({decision.spread()})"]))
    return 1 if args.check and decision.verdict != "ok" else 0


if __name__ == "__main__":
    sys.exit(main())
