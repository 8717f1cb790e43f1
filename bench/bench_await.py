"""Awaiting a C++ coroutine that awaits asyncio.sleep(0), against a native coroutine doing the same.

Both run in the same process and the same event loop, in interleaved rounds. Prints the ratio
(min and median over the rounds; goal: at most 1.5). Run after `scripts/test` or `scripts/bench`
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

GOAL = 1.5


async def native_sleep0():
    await asyncio.sleep(0)


async def timed(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return time.perf_counter() - start


async def measure(n, rounds):
    """Per-await seconds of each side per round, the side that goes first alternating."""
    native, cpp = [], []
    await timed(native_sleep0, n // 10)  # warm up both paths
    await timed(probe.sleep0, n // 10)
    for r in range(rounds):
        sides = [(native, native_sleep0), (cpp, probe.sleep0)]
        for into, make in (sides if r % 2 == 0 else sides[::-1]):
            into.append(await timed(make, n) / n)
    return native, cpp


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=50_000, help="awaits per round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--check", action="store_true",
                        help=f"exit 1 if the median ratio exceeds {GOAL}")
    args = parser.parse_args()
    native, cpp = asyncio.run(measure(args.n, args.rounds))
    ratios = [c / p for c, p in zip(cpp, native, strict=True)]
    low, med = min(ratios), statistics.median(ratios)
    print(f"awaiting asyncio.sleep(0), {args.rounds} interleaved rounds of {args.n}; "
          f"ratio = C++/native (goal <= {GOAL})")
    print(f"native coroutine: {statistics.median(native) * 1e6:.3f} us/await")
    print(f"C++ coroutine:    {statistics.median(cpp) * 1e6:.3f} us/await")
    print(f"ratio             min {low:.2f}   median {med:.2f}  {'ok' if med <= GOAL else 'OVER'}")
    if args.check and med > GOAL:
        sys.exit(1)


if __name__ == "__main__":
    main()
