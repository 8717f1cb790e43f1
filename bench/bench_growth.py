"""Growth: what each memory operation costs at 50,000 memories of one user over what it costs at
1,000, for the library and for the stock engine.

Two stores live side by side for the whole run, one per size, each with the library's collection
and the stock engine's own, seeded with the same memories (see bench_ops). Every round times each
operation on all four (library and stock engine, small and large) one after another, the order
reversing every round, so a change of the machine's load lands on both sizes alike. A round's
growth of a side is its median call at the large size over its median call at the small size;
the row's figure is the library's growth over the stock engine's in the same round (min, median
and max over the rounds). The writes (update, delete) also get the stock engine followed by one
refresh of its index, the guarantee the library gives ("visible when the call returns"). Goal:
the library's growth no worse than the stock engine's (median at most 1.00), each operation.
Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_growth.py [--sizes 1000 50000] [--rounds 7] [--calls 5]
        [--only list "delete one id"]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import uuid

from _support import Pair, interleaved_sides, rounds_arg, run, verdict
from bench_ops import ops, seed_both

GOAL = 1.00
OPERATIONS = ["add", "search", "list", "get/update one id", "delete one id"]
# The writes, whose stock column is also timed with one refresh after each call.
WRITES = {"get/update one id", "delete one id"}


async def pair_of(size: int) -> Pair:
    pair = await Pair("bench_growth_" + uuid.uuid4().hex[:8], stock=True).start()
    await seed_both(pair, size)
    return pair


def timed_sides(name, lib_call, eng_call, stock_call, hooks):
    """(call, prepare, after) of the library, the stock engine and, for a write, the stock engine
    plus one refresh (bench_ops' stock column for writes)."""
    stock_prepare = hooks.get("stock_prepare", hooks.get("prepare"))
    out = [(lib_call, hooks.get("prepare"), hooks.get("lib_after")),
           (hooks.get("stock_unrefreshed", stock_call), stock_prepare, hooks.get("stock_after"))]
    if name in WRITES:
        out.append((stock_call, stock_prepare, hooks.get("stock_after")))
    return out


def spread(values):
    return min(values), statistics.median(values), max(values)


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs=2, default=[1000, 50000])
    rounds_arg(parser, 7)
    parser.add_argument("--calls", type=int, default=5, help="calls per side per round")
    parser.add_argument("--only", nargs="*", help="operation names to run")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a median is over the goal")
    args = parser.parse_args()
    small_size, large_size = args.sizes
    small, large = await pair_of(small_size), None
    rows = []
    try:
        large = await pair_of(large_size)
        small_ops = {o[0]: o for o in ops(small, [""] * small_size)}
        large_ops = {o[0]: o for o in ops(large, [""] * large_size)}
        for name in OPERATIONS:
            if args.only and name not in args.only:
                continue
            low, high = timed_sides(*small_ops[name]), timed_sides(*large_ops[name])
            # One untimed call each: first-use costs are not the operation's.
            await interleaved_sides(low + high, rounds=2, calls=1)
            medians = await interleaved_sides(low + high, rounds=args.rounds, calls=args.calls)
            k = len(low)
            growth = [[b / a for a, b in zip(medians[i], medians[i + k], strict=True)]
                      for i in range(k)]
            to_stock = [lib / stock for lib, stock in zip(growth[0], growth[1], strict=True)]
            to_refreshed = ([lib / eng for lib, eng in zip(growth[0], growth[2], strict=True)]
                            if k == 3 else None)
            rows.append((name, [statistics.median(m) for m in medians],
                         [statistics.median(g) for g in growth], spread(to_stock),
                         spread(to_refreshed) if to_refreshed else None, os.getloadavg()[0]))
            print(f"  {name}: growth library {rows[-1][2][0]:.2f}, stock {rows[-1][2][1]:.2f}",
                  file=sys.stderr, flush=True)
    finally:
        await small.close()
        if large is not None:
            await large.close()

    print(f"growth {small_size:,} -> {large_size:,} memories of one user: median call at "
          f"{large_size:,} over median call at {small_size:,}, per round; {args.rounds} "
          f"interleaved rounds of {args.calls} calls (goal: library growth / stock growth "
          f"<= {GOAL:.2f}, median; +refresh: the stock engine plus one indices.refresh)")
    print(f"{'operation':20}{'lib ms':>16}{'stock ms':>16}{'growth lib':>11}{'stock':>7}"
          f"{'/stock min':>11}{'median':>7}{'max':>6}{'/+refresh med':>14}{'load':>6}  goal")
    worst = 0.0
    for name, ms, growth, to_stock, to_refreshed, load in rows:
        k = len(growth)
        lib_ms = f"{ms[0] * 1e3:.1f}/{ms[k] * 1e3:.1f}"
        stock_ms = f"{ms[1] * 1e3:.1f}/{ms[k + 1] * 1e3:.1f}"
        refreshed = f"{to_refreshed[1]:.2f}" if to_refreshed else "-"
        worst = max(worst, to_stock[1])
        print(f"{name:20}{lib_ms:>16}{stock_ms:>16}{growth[0]:>11.2f}{growth[1]:>7.2f}"
              f"{to_stock[0]:>11.2f}{to_stock[1]:>7.2f}{to_stock[2]:>6.2f}{refreshed:>14}"
              f"{load:>6.1f}  {verdict(to_stock[1], GOAL)}")
    return 1 if args.check and worst > GOAL else 0


if __name__ == "__main__":
    run(main)
