"""Growth: what each memory operation costs at 50,000 memories of one user over what it costs at
1,000, for the library and for the stock engine.

Two stores live side by side for the whole run, one per size, each with the library's collection
and the stock engine's own, seeded with the same memories (see bench_ops). Every round times each
operation on all four (library and stock engine, small and large) one after another, the order
reversing every round, so a change of the machine's load lands on both sizes alike. A round's
growth of a side is its median call at the large size over its median call at the small size;
the row's figure is the library's growth over the stock engine's in the same round (min, median
and the interval its verdict rests on, _support.Decision; more rounds while it straddles the
goal, up to --max-rounds). Each row is judged against the stock engine giving the guarantee the
library gives: the writes (add, update, delete) against the stock engine followed by one refresh
of its index ("visible when the call returns"); the list against the stock engine's listing asked
in the library's order (the newest memories of the scope; the stock engine's own list returns any
100 of them); the search against the stock engine's search with exact scores (rescored from the
stored vectors, as the library's; the stock engine's own are the quantised estimate). The stock
engine's growth without that guarantee is printed beside them. Goal: the library's growth no
worse than the stock engine's (at most 1.00), each operation. A run's stores are seeded once and
serve all its rounds, and one run's verdict on a write has not held in the next (a delete decided
over, then undecided, on fresh stores): with --runs N the whole is repeated on fresh stores, and
a row is decided only when every run decides it alike.
Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_growth.py [--sizes 1000 50000] [--rounds 7] [--calls 5]
        [--runs 1] [--only list "delete one id"]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import uuid

from _support import (Decision, Pair, interleaved_sides, max_rounds, ratio_values, rounds_arg, run,
                      undecided_note, until_decided)
from bench_ops import ops, seed_both

GOAL = 1.00
OPERATIONS = ["add", "search", "list", "get/update one id", "delete one id"]
# The writes: judged against the stock engine plus one refresh after each call, the library's
# guarantee; the stock engine without it is timed beside them.
WRITES = {"add", "get/update one id", "delete one id"}


async def pair_of(size: int) -> Pair:
    pair = await Pair("bench_growth_" + uuid.uuid4().hex[:8], stock=True).start()
    await seed_both(pair, size)
    return pair


def timed_sides(name, lib_call, eng_call, stock_call, hooks):
    """(call, prepare, after) of the library, the stock engine giving the library's guarantee
    (a write plus one refresh, bench_ops' stock column; the list in the library's order, the
    search's scores exact: bench_ops.as_the_librarys) and, for those rows, the stock engine as
    it is."""
    stock_prepare = hooks.get("stock_prepare", hooks.get("prepare"))
    lib = (lib_call, hooks.get("prepare"), hooks.get("lib_after"))
    if name in WRITES:
        bare = hooks["stock_unrefreshed"]
    elif "stock_guaranteed" in hooks:
        bare, stock_call = stock_call, hooks["stock_guaranteed"]
    else:
        return [lib, (stock_call, stock_prepare, hooks.get("stock_after"))]
    return [lib, (stock_call, stock_prepare, hooks.get("stock_after")),
            (bare, stock_prepare, hooks.get("stock_after"))]


async def one_run(args) -> list:
    """Fresh stores of both sizes, every operation timed until decided: one row per operation."""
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
            k = len(low)
            medians = [[] for _ in range(2 * k)]

            async def one_round(r, sides=low + high, medians=medians):
                for m, values in zip(medians, await interleaved_sides(
                        sides, rounds=1, calls=args.calls, first_round=r), strict=True):
                    m += values

            def growth(i, medians=medians, k=k):
                return ratio_values(medians[i + k], medians[i])

            def judge(growth=growth):
                return [Decision(ratio_values(growth(0), growth(1)), GOAL)]

            decision, = await until_decided(one_round, judge, rounds=args.rounds,
                                            max_rounds=max_rounds(args))
            to_bare = (statistics.median(ratio_values(growth(0), growth(2))) if k == 3
                       else None)
            rows.append((name, [statistics.median(m) for m in medians],
                         [statistics.median(growth(i)) for i in range(k)], decision,
                         to_bare, os.getloadavg()[0]))
            print(f"  {name}: growth library {rows[-1][2][0]:.2f}, stock {rows[-1][2][1]:.2f}",
                  file=sys.stderr, flush=True)
    finally:
        await small.close()
        if large is not None:
            await large.close()
    return rows


def print_run(args, rows) -> None:
    small_size, large_size = args.sizes
    print(f"growth {small_size:,} -> {large_size:,} memories of one user: median call at "
          f"{large_size:,} over median call at {small_size:,}, per round; {args.rounds} to "
          f"{max_rounds(args)} interleaved rounds of {args.calls} calls (goal: library growth / "
          f"stock growth <= {GOAL:.2f}; the stock engine gives the library's guarantee: the "
          f"writes' is followed by one indices.refresh, the list is asked in the library's "
          f"order, the search's scores are exact; /as is: against the stock engine without it, "
          f"median, no goal)")
    print(f"{'operation':20}{'lib ms':>16}{'stock ms':>16}{'growth lib':>11}{'stock':>7}"
          f"{'/as is med':>11}{'load':>6}  /stock: min, median [interval] verdict (rounds)")
    undecided = []
    for name, ms, growth, decision, to_bare, load in rows:
        k = len(growth)
        lib_ms = f"{ms[0] * 1e3:.1f}/{ms[k] * 1e3:.1f}"
        stock_ms = f"{ms[1] * 1e3:.1f}/{ms[k + 1] * 1e3:.1f}"
        bare = f"{to_bare:.2f}" if to_bare else "-"
        if not decision.decided:
            undecided.append(f"{name} ({decision.spread()})")
        print(f"{name:20}{lib_ms:>16}{stock_ms:>16}{growth[0]:>11.2f}{growth[1]:>7.2f}"
              f"{bare:>11}{load:>6.1f}  {decision.cell()}")
    print(undecided_note(undecided))


def across_runs(decisions) -> str:
    """One verdict from the runs' own: a row is decided only when every run decides it alike
    (a run's rounds share its stores, so they cannot speak for another run's)."""
    verdicts = {d.verdict for d in decisions}
    return verdicts.pop() if len(verdicts) == 1 else "undecided"


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs=2, default=[1000, 50000])
    rounds_arg(parser, 7)
    parser.add_argument("--calls", type=int, default=5, help="calls per side per round")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs on fresh stores each; a row is decided when all agree")
    parser.add_argument("--only", nargs="*", help="operation names to run")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within the goal")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    runs = []
    for n in range(args.runs):
        if args.runs > 1:
            print(f"run {n + 1} of {args.runs}", flush=True)
        runs.append(await one_run(args))
        print_run(args, runs[-1])
    verdicts = {}
    for rows in runs:
        for name, _, _, decision, _, _ in rows:
            verdicts.setdefault(name, []).append(decision)
    if args.runs > 1:
        print(f"across {args.runs} runs on fresh stores (a row is decided when every run "
              f"decides it alike):")
        for name, decisions in verdicts.items():
            medians = ", ".join(f"{d.median:.2f} {d.verdict}" for d in decisions)
            print(f"{name:20}{across_runs(decisions):>10}  ({medians})")
    failed = any(across_runs(d) != "ok" for d in verdicts.values())
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
