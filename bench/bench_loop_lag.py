"""How long the caller's event loop stalls while 1, 8 and 64 concurrent calls of each operation
run, through MemoryManager and through the engine's own calls (1,000 memories of one user).

A ticker task sleeps 1 ms at a time and records how late each wake-up is; the row shows the worst
stall of each side (median over interleaved rounds) and the library's excess over the engine,
paired round by round: its median and its spread (the middle half of the rounds, and the full
range). A stall on a shared machine is noisy: the spread says how far one figure can be trusted.
Goal: the library's stall at most the engine's own plus 10 ms. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_loop_lag.py [--memories 1000] [--levels 1 8 64] [--rounds 9]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import uuid

from _support import CALL_NUMBERS, Pair, filler_texts, rounds_arg, run, seed, verdict
from bench_ops import ops

GOAL_MS = 10.0
TICK = 0.001


def quartiles(values):
    """The first and third quartile of sorted values (the values themselves when few)."""
    if len(values) < 4:
        return values[0], values[-1]
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


async def worst_stall(calls):
    """Seconds of the longest late wake-up of a 1 ms ticker while the calls run together."""
    worst = 0.0
    done = False

    async def ticker():
        nonlocal worst
        loop = asyncio.get_running_loop()
        while not done:
            before = loop.time()
            await asyncio.sleep(TICK)
            worst = max(worst, loop.time() - before - TICK)

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0)
    results = await asyncio.gather(*calls, return_exceptions=True)
    done = True
    await tick
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        raise failures[0]
    return worst, results


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, default=1000)
    parser.add_argument("--levels", type=int, nargs="+", default=[1, 8, 64])
    rounds_arg(parser, 9)
    parser.add_argument("--only", nargs="*", help="operation names to run")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a row is over the goal")
    args = parser.parse_args()

    pair = await Pair("bench_lag_" + uuid.uuid4().hex[:8]).start()
    rows = []
    counter = CALL_NUMBERS
    try:
        ids = seed(pair.collection, filler_texts(args.memories - 2), important_every=10)
        for name, lib_call, eng_call, hooks in ops(pair, ids):
            if args.only and name not in args.only:
                continue
            prepare = hooks.get("prepare")

            async def burst(call, after, level):
                numbers = [next(counter) for _ in range(level)]
                inputs = [await prepare(n) if prepare else n for n in numbers]
                stall, results = await worst_stall([call(x) for x in inputs])
                if after:
                    for result in results:
                        await after(result)
                return stall

            for level in args.levels:
                await burst(lib_call, hooks.get("lib_after"), 1)  # untimed first use
                await burst(eng_call, hooks.get("eng_after"), 1)
                lib, eng = [], []
                for r in range(args.rounds):
                    sides = [(lib, lib_call, hooks.get("lib_after")),
                             (eng, eng_call, hooks.get("eng_after"))]
                    for into, call, after in (sides if r % 2 == 0 else sides[::-1]):
                        into.append(await burst(call, after, level))
                lib_ms, eng_ms = statistics.median(lib) * 1e3, statistics.median(eng) * 1e3
                excess = sorted((a - b) * 1e3 for a, b in zip(lib, eng, strict=True))
                rows.append((name, level, lib_ms, eng_ms, excess))
                print(f"  {name:18}{level:>4} {lib_ms:8.1f} {eng_ms:8.1f}", file=sys.stderr,
                      flush=True)
    finally:
        await pair.close()

    print(f"caller's loop: worst stall of a {TICK * 1e3:.0f} ms ticker, median over "
          f"{args.rounds} rounds, {args.memories} memories; goal: library <= engine + "
          f"{GOAL_MS:.0f} ms")
    print(f"{'operation':20}{'calls':>6}{'library ms':>11}{'engine ms':>10}{'excess ms':>10}"
          f"{'middle half':>16}{'range':>18}  goal")
    worst = float("-inf")
    for name, level, lib, eng, excess in rows:
        med = statistics.median(excess)
        worst = max(worst, med)
        low, high = quartiles(excess)
        print(f"{name:20}{level:>6}{lib:>11.1f}{eng:>10.1f}{med:>10.1f}"
              f"{f'{low:.0f} .. {high:.0f}':>16}{f'{excess[0]:.0f} .. {excess[-1]:.0f}':>18}"
              f"  {verdict(med, GOAL_MS)}")
    return 1 if args.check and worst > GOAL_MS else 0


if __name__ == "__main__":
    run(main)
