"""Reads during a burst of writes: a search started 50 ms into 48 (and 200) concurrent deletes or
updates of one id each, against the same search alone, through MemoryManager and through the
stock engine (its own Elasticsearch store; see _support), 1,000 memories of one user.

Each round times, per side, a search alone (the median of three) and then a search started 50 ms
into a burst; the ratio of the two is the row's figure (median over rounds, the sides' order
alternating). The burst's own writes per second are printed beside it: with the refresh waits
held in the event loop's default executor a process tops out near its thread count of writes a
second, and every other call that needs a worker waits behind them. Goal: the library's search
during a burst at most 1.5 times the search alone. Needs the test services (scripts/bench starts
them):

    .venv/bin/python bench/bench_write_burst.py [--bursts 48 200] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
import uuid

from _support import USER, AGENT, Pair, filler_texts, rounds_arg, run, seed, verdict
from bench_ops import STOCK_FILTER, delete_found

GOAL = 1.5
LEAD = 0.05


async def search_seconds(call) -> float:
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


async def during_burst(search, writes) -> tuple[float, float]:
    """(seconds of a search started LEAD into the writes, writes per second of the burst)."""
    start = time.perf_counter()
    burst = asyncio.gather(*writes, return_exceptions=True)
    await asyncio.sleep(LEAD)
    took = await search_seconds(search)
    results = await burst
    rate = len(results) / (time.perf_counter() - start)
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        raise failures[0]
    return took, rate


def sides(pair: Pair):
    """Per side: (search, one delete of an id, one update of an id, index)."""
    from vorn_memory.enums import MemoryScope

    manager, stock = pair.manager, pair.stock
    texts = filler_texts(100)
    user_scope = {MemoryScope.USER}

    def lib_search(i):
        return lambda: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT)

    def stock_search(i):
        return lambda: stock.search(texts[i % len(texts)], filters=dict(STOCK_FILTER), top_k=10,
                                    threshold=0.3)

    return {
        "library": (lib_search,
                    lambda m: manager.delete([m], user_id=USER, agent_id=AGENT,
                                             scopes=user_scope),
                    lambda m, i: manager.update(m, f"Person{i} moved to Town{i}", user_id=USER,
                                                agent_id=AGENT, scopes=user_scope),
                    pair.collection),
        "stock": (stock_search,
                  lambda m: delete_found(stock, m),
                  lambda m, i: stock.update(m, f"Person{i} moved to Town{i}",
                                            metadata={"source": USER, "target": AGENT,
                                                      "role": "user"}),
                  pair.stock_collection),
    }


async def round_of(side, kind: str, size: int, number: int):
    """(search alone, search during the burst, burst writes per second) of one side."""
    search, delete, update, index = side
    alone = statistics.median([await search_seconds(search(number + k)) for k in range(3)])
    ids = seed(index, [f"burst{number}-{k} zq{number}x{k}" for k in range(size)])
    if kind == "delete":
        writes = [delete(m) for m in ids]
    else:
        writes = [update(m, number * 1000 + k) for k, m in enumerate(ids)]
    during, rate = await during_burst(search(number + 7), writes)
    return alone, during, rate


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", type=int, nargs="+", default=[48, 200])
    parser.add_argument("--kinds", nargs="+", default=["delete", "update"])
    parser.add_argument("--memories", type=int, default=1000)
    rounds_arg(parser, 3)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when the library's median is over the goal")
    args = parser.parse_args()

    pair = await Pair("bench_burst_" + uuid.uuid4().hex[:8], stock=True).start()
    rows = []
    try:
        for index in (pair.collection, pair.stock_collection):
            seed(index, filler_texts(args.memories))
        named = sides(pair)
        order = list(named)
        number = 0
        for kind in args.kinds:
            for size in args.bursts:
                figures = {name: [] for name in order}
                for r in range(args.rounds):
                    for name in (order if r % 2 == 0 else order[::-1]):
                        number += 1
                        figures[name].append(await round_of(named[name], kind, size, number))
                row = [kind, size]
                for name in order:
                    alone, during, rate = zip(*figures[name], strict=True)
                    ratio = [d / a for a, d in zip(alone, during, strict=True)]
                    row.append((statistics.median(alone), statistics.median(during),
                                min(ratio), statistics.median(ratio), statistics.median(rate)))
                rows.append(row)
                lib, stock = row[2], row[3]
                print(f"  {kind} x{size}: library {lib[0] * 1e3:.0f} -> {lib[1] * 1e3:.0f} ms "
                      f"({lib[3]:.2f}, {lib[4]:.0f} writes/s); stock {stock[0] * 1e3:.0f} -> "
                      f"{stock[1] * 1e3:.0f} ms ({stock[3]:.2f}, {stock[4]:.0f} writes/s)",
                      file=sys.stderr, flush=True)
    finally:
        await pair.close()

    print(f"a search started {LEAD * 1e3:.0f} ms into a burst of concurrent writes / the same "
          f"search alone, median over {args.rounds} rounds, {args.memories} memories; library "
          f"goal <= {GOAL:.2f}; stock = the engine with its own Elasticsearch store (no goal)")
    print(f"{'burst':16}{'library alone ms':>17}{'during ms':>10}{'min':>8}{'median':>8}"
          f"{'writes/s':>9}{'stock alone ms':>15}{'during ms':>10}{'median':>8}{'writes/s':>9}"
          "  goal")
    worst = 0.0
    for kind, size, lib, stock in rows:
        worst = max(worst, lib[3])
        print(f"{f'{kind} x{size}':16}{lib[0] * 1e3:>17.1f}{lib[1] * 1e3:>10.1f}{lib[2]:>8.2f}"
              f"{lib[3]:>8.2f}{lib[4]:>9.0f}{stock[0] * 1e3:>15.1f}{stock[1] * 1e3:>10.1f}"
              f"{stock[3]:>8.2f}{stock[4]:>9.0f}  {verdict(lib[3], GOAL)}")
    return 1 if args.check and worst > GOAL else 0


if __name__ == "__main__":
    run(main)
