"""How long the caller's event loop stalls while 1, 8 and 64 concurrent calls of each operation
run, through MemoryManager and through the engine's own calls (1,000 memories of one user).

A ticker task sleeps 1 ms at a time and records how late each wake-up is; the row shows the worst
stall of each side (median over interleaved rounds) and the library's excess over the engine,
paired round by round: min, median and the interval its verdict rests on (_support.Decision). A
stall on a shared machine is noisy: a row whose interval straddles the goal runs more rounds, up
to --max-rounds, and is reported undecided if it still does.
Goal: the library's stall at most the engine's own plus 10 ms. A second baseline, the stock engine
with its own Elasticsearch store (see _support and bench_ops), runs in the same rounds; its
columns report the library's excess over it, with no goal. Needs the test services (scripts/bench
starts them):

    .venv/bin/python bench/bench_loop_lag.py [--memories 1000] [--levels 1 8 64] [--rounds 9]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import uuid

from _support import (CALL_NUMBERS, Decision, Pair, excess_values, max_rounds, rounds_arg, run,
                      undecided_note, until_decided)
from bench_ops import ops, seed_both, sides, stock_misses_note

GOAL_MS = 10.0
TICK = 0.001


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

    pair = await Pair("bench_lag_" + uuid.uuid4().hex[:8], stock=True).start()
    rows = []
    counter = CALL_NUMBERS
    try:
        ids, stock_ids = await seed_both(pair, args.memories)
        for name, lib_call, eng_call, stock_call, hooks in ops(pair, ids, stock_ids):
            # A row that already runs its writes together is not one call to run at each level.
            if name.endswith(" at once") or (args.only and name not in args.only):
                continue

            async def burst(call, prepare, after, level):
                numbers = [next(counter) for _ in range(level)]
                inputs = [await prepare(n) if prepare else n for n in numbers]
                stall, results = await worst_stall([call(x) for x in inputs])
                if after:
                    for result in results:
                        await after(result)
                return stall

            timed_sides = sides(lib_call, eng_call, stock_call, hooks)
            for side in timed_sides:
                await burst(*side, 1)  # untimed first use
            for level in args.levels:
                stalls = [[] for _ in timed_sides]
                order = list(range(len(timed_sides)))

                async def one_round(r, stalls=stalls, order=order, level=level):
                    for k in (order if r % 2 == 0 else order[::-1]):
                        stalls[k].append(await burst(*timed_sides[k], level))

                decision, = await until_decided(
                    one_round, lambda stalls=stalls: [
                        Decision(excess_values(stalls[0], stalls[1]), GOAL_MS)],
                    rounds=args.rounds, max_rounds=max_rounds(args))
                lib, eng, stock = stalls
                lib_ms, eng_ms, stock_ms = (statistics.median(v) * 1e3 for v in stalls)
                over_stock = sorted(excess_values(lib, stock))
                rows.append((name, level, lib_ms, eng_ms, stock_ms, decision, over_stock))
                print(f"  {name:18}{level:>4} {lib_ms:8.1f} {eng_ms:8.1f} {stock_ms:8.1f}",
                      file=sys.stderr, flush=True)
    finally:
        await pair.close()

    print(f"caller's loop: worst stall of a {TICK * 1e3:.0f} ms ticker, median over "
          f"{args.rounds} to {max_rounds(args)} rounds, {args.memories} memories; engine = the "
          f"engine on the library's store (goal: library <= engine + {GOAL_MS:.0f} ms); stock = "
          f"the engine with its own Elasticsearch store (excess reported, no goal)")
    print(f"{'operation':20}{'calls':>6}{'library ms':>11}{'engine ms':>10}{'stock ms':>9}"
          f"{'over stock':>11}{'range':>14}  excess ms: min, median [interval] verdict (rounds)")
    failed, undecided = False, []
    for name, level, lib, eng, stock, decision, over_stock in rows:
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{name} at {level} ({decision.spread('+.1f')} ms)")
        print(f"{name:20}{level:>6}{lib:>11.1f}{eng:>10.1f}{stock:>9.1f}"
              f"{statistics.median(over_stock):>11.1f}"
              f"{f'{over_stock[0]:.0f} .. {over_stock[-1]:.0f}':>14}  {decision.cell('+.1f')}")
    print(stock_misses_note())
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
