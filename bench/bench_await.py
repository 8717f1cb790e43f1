"""Awaiting a C++ coroutine that awaits asyncio.sleep(0), against a native coroutine doing the same.

Both run in the same process and the same event loop, in interleaved rounds. Prints the ratio: min,
median and the interval its verdict rests on (_support.Decision); goal: at most 1.5, more rounds
while the interval straddles it, up to --max-rounds. Run after `scripts/test` or `scripts/bench`
has built the probe module:

    .venv/bin/python bench/bench_await.py [--check]
"""

import argparse
import asyncio
import pathlib
import statistics
import sys
import time

try:
    import _vorn_kernel_probe as probe
except ImportError:  # not on PYTHONPATH: use the one scripts/test builds
    root = pathlib.Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(root / "build" / "tests" / "probe"))
    import _vorn_kernel_probe as probe

from _support import Decision, max_rounds, ratio_values, rounds_arg, undecided_note, until_decided

GOAL = 1.5


async def native_sleep0():
    await asyncio.sleep(0)


async def timed(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return time.perf_counter() - start


async def measure(n, rounds, most):
    """Per-await seconds of each side per round, the side that goes first alternating, until the
    ratio is decided or `most` rounds have run."""
    native, cpp = [], []
    await timed(native_sleep0, n // 10)  # warm up both paths
    await timed(probe.sleep0, n // 10)

    async def one_round(r):
        sides = [(native, native_sleep0), (cpp, probe.sleep0)]
        for into, make in (sides if r % 2 == 0 else sides[::-1]):
            into.append(await timed(make, n) / n)

    decision, = await until_decided(one_round, lambda: [Decision(ratio_values(cpp, native), GOAL)],
                                    rounds=rounds, max_rounds=most)
    return native, cpp, decision


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=50_000, help="awaits per round")
    rounds_arg(parser, 7)
    parser.add_argument("--check", action="store_true",
                        help=f"exit 1 unless the ratio is decided within {GOAL}")
    args = parser.parse_args()
    native, cpp, decision = asyncio.run(measure(args.n, args.rounds, max_rounds(args)))
    print(f"awaiting asyncio.sleep(0), {decision.rounds} interleaved rounds of {args.n}; "
          f"ratio = C++/native (goal <= {GOAL})")
    print(f"native coroutine: {statistics.median(native) * 1e6:.3f} us/await")
    print(f"C++ coroutine:    {statistics.median(cpp) * 1e6:.3f} us/await")
    print(f"ratio             {decision.cell()}")
    print(undecided_note([] if decision.decided else [f"await ({decision.spread()})"]))
    if args.check and decision.verdict != "ok":
        sys.exit(1)


if __name__ == "__main__":
    main()
