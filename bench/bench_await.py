"""Awaiting a C++ coroutine that awaits asyncio.sleep(0), against a native coroutine doing the same.

Both run in the same process and the same event loop, interleaved, best of several rounds.
Prints the ratio (goal: at most 1.5). Run after `scripts/test` has built the probe module:

    .venv/bin/python bench/bench_await.py [--check]
"""

import argparse
import asyncio
import pathlib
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
    best = {"native": float("inf"), "c++": float("inf")}
    await timed(native_sleep0, n // 10)  # warm up both paths
    await timed(probe.sleep0, n // 10)
    for _ in range(rounds):
        best["native"] = min(best["native"], await timed(native_sleep0, n))
        best["c++"] = min(best["c++"], await timed(probe.sleep0, n))
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=50_000, help="awaits per round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--check", action="store_true", help=f"exit 1 if the ratio exceeds {GOAL}")
    args = parser.parse_args()
    best = asyncio.run(measure(args.n, args.rounds))
    per = {k: v / args.n * 1e6 for k, v in best.items()}
    ratio = best["c++"] / best["native"]
    print(f"native coroutine awaiting asyncio.sleep(0): {per['native']:.3f} us/await")
    print(f"C++ coroutine awaiting asyncio.sleep(0):    {per['c++']:.3f} us/await")
    print(f"ratio C++/native: {ratio:.3f} (goal <= {GOAL})")
    if args.check and ratio > GOAL:
        sys.exit(1)


if __name__ == "__main__":
    main()
