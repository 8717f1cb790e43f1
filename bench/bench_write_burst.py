"""Reads during a burst of writes: a search and a list started 50 ms into 48 (and 200)
concurrent adds, updates of one id each or deletes of one id each, against the same call alone,
through MemoryManager and through the stock engine (its own Elasticsearch store; see _support),
1,000 memories of one user.

Each round times, per side, the read alone (the median of three) and then the read started 50 ms
into a burst; the ratio of the two is the row's figure (median over rounds, the sides' order
alternating). The burst's own writes per second are printed beside it. Every call a burst makes
runs on the caller's loop: a read queues behind the burst wherever the two share workers. Goal:
the library's read during a burst at most 1.5 times the read alone. The library has no read of
one memory by id (its update and delete read theirs inside the call), so there is no get row.
The process's CPU per update and per delete during the burst is printed too, against the stock
engine's plus one index refresh (what the stock engine's caller pays to see the write when the
call returns, as the library's caller does); goal: at most that. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_write_burst.py [--bursts 48 200] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
import uuid

from _support import (AGENT, USER, Pair, es_client, filler_texts, rounds_arg, run, seed,
                      turns, verdict)
from bench_ops import STOCK_FILTER, delete_found

GOAL = 1.5
CPU_GOAL = 1.0
LEAD = 0.05


async def search_seconds(call) -> float:
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


async def during_burst(search, writes) -> tuple[float, float, float]:
    """(seconds of a search started LEAD into the writes, writes per second of the burst, CPU
    seconds of this process per write, the read's included)."""
    start, cpu = time.perf_counter(), time.process_time()
    burst = asyncio.gather(*writes, return_exceptions=True)
    await asyncio.sleep(LEAD)
    took = await search_seconds(search)
    results = await burst
    rate = len(results) / (time.perf_counter() - start)
    cpu = (time.process_time() - cpu) / len(results)
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        raise failures[0]
    return took, rate, cpu


def sides(pair: Pair):
    """Per side: (reads by name, writes by kind, index). A read takes a round number; an add
    takes a number, an update an id and a number, a delete an id."""
    from vorn_memory.enums import MemoryScope

    manager, stock = pair.manager, pair.stock
    texts = filler_texts(100)
    user_scope = {MemoryScope.USER}
    stock_meta = {"source": USER, "target": AGENT, "role": "user"}
    # Texts of five words: the hashing embedder's vector of an even number of words can cancel
    # to zero, which the store refuses.

    def lib_search(i):
        return lambda: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT)

    def stock_search(i):
        return lambda: stock.search(texts[i % len(texts)], filters=dict(STOCK_FILTER), top_k=10,
                                    threshold=0.3)

    return {
        "library": (
            {"search": lib_search,
             "list": lambda i: lambda: manager.list_memories(user_id=USER, agent_id=AGENT)},
            {"add": lambda i: manager.add(USER, AGENT,
                                          turns(f"Adder{i} works at Firm{i} today")),
             "update": lambda m, i: manager.update(m, f"Person{i} moved to Town{i} today",
                                                   user_id=USER, agent_id=AGENT,
                                                   scopes=user_scope),
             "delete": lambda m: manager.delete([m], user_id=USER, agent_id=AGENT,
                                                scopes=user_scope)},
            pair.collection),
        "stock": (
            {"search": stock_search,
             "list": lambda i: lambda: stock.get_all(filters=dict(STOCK_FILTER), top_k=100)},
            {"add": lambda i: stock.add(
                [{"role": "user", "content": f"Adder{i} works at Firm{i} today"}],
                user_id=USER, agent_id=AGENT,
                metadata={**stock_meta, "is_important": False, "mark_important_at": None}),
             "update": lambda m, i: stock.update(m, f"Person{i} moved to Town{i} today",
                                                 metadata=stock_meta),
             "delete": lambda m: delete_found(stock, m)},
            pair.stock_collection),
    }


async def round_of(side, read: str, kind: str, size: int, number: int):
    """(read alone, read during the burst, burst writes per second, CPU per write) of one
    side."""
    reads, writes, index = side
    call = reads[read]
    alone = statistics.median([await search_seconds(call(number + k)) for k in range(3)])
    if kind == "add":
        burst = [writes["add"](number * 1000 + k) for k in range(size)]
    else:
        ids = seed(index, [f"burst{number}-{k} zq{number}x{k}" for k in range(size)])
        if kind == "delete":
            burst = [writes["delete"](m) for m in ids]
        else:
            burst = [writes["update"](m, number * 1000 + k) for k, m in enumerate(ids)]
    during, rate, cpu = await during_burst(call(number + 7), burst)
    return alone, during, rate, cpu


def refresh_cpu(index: str, calls: int = 50) -> float:
    """CPU seconds of this process for one refresh of `index`: what a caller of the stock engine
    adds to a write to see it when the call returns, as the library's writes do."""
    es = es_client()
    try:
        es.indices.refresh(index=index)
        start = time.process_time()
        for _ in range(calls):
            es.indices.refresh(index=index)
        return (time.process_time() - start) / calls
    finally:
        es.close()


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", type=int, nargs="+", default=[48, 200])
    parser.add_argument("--kinds", nargs="+", default=["add", "update", "delete"])
    parser.add_argument("--reads", nargs="+", default=["search", "list"])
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
        refresh = refresh_cpu(pair.stock_collection)
        named = sides(pair)
        order = list(named)
        number = 0
        for kind in args.kinds:
            for size in args.bursts:
                for read in args.reads:
                    figures = {name: [] for name in order}
                    for r in range(args.rounds):
                        for name in (order if r % 2 == 0 else order[::-1]):
                            number += 1
                            figures[name].append(
                                await round_of(named[name], read, kind, size, number))
                    row = [kind, size, read]
                    for name in order:
                        alone, during, rate, cpu = zip(*figures[name], strict=True)
                        ratio = [d / a for a, d in zip(alone, during, strict=True)]
                        row.append((statistics.median(alone), statistics.median(during),
                                    min(ratio), statistics.median(ratio),
                                    statistics.median(rate), statistics.median(cpu)))
                    rows.append(row)
                    lib, stock = row[3], row[4]
                    print(f"  {read} during {kind} x{size}: library {lib[0] * 1e3:.0f} -> "
                          f"{lib[1] * 1e3:.0f} ms ({lib[3]:.2f}, {lib[4]:.0f} writes/s); stock "
                          f"{stock[0] * 1e3:.0f} -> {stock[1] * 1e3:.0f} ms ({stock[3]:.2f}, "
                          f"{stock[4]:.0f} writes/s)", file=sys.stderr, flush=True)
    finally:
        await pair.close()

    print(f"a read started {LEAD * 1e3:.0f} ms into a burst of concurrent writes / the same "
          f"read alone, median over {args.rounds} rounds, {args.memories} memories; library "
          f"goal <= {GOAL:.2f}; stock = the engine with its own Elasticsearch store (no goal)")
    print(f"{'burst':12}{'read':>7}{'library alone ms':>17}{'during ms':>10}{'min':>7}"
          f"{'median':>8}{'writes/s':>9}{'stock alone ms':>15}{'during ms':>10}{'median':>8}"
          f"{'writes/s':>9}  goal")
    worst = 0.0
    for kind, size, read, lib, stock in rows:
        worst = max(worst, lib[3])
        print(f"{f'{kind} x{size}':12}{read:>7}{lib[0] * 1e3:>17.1f}{lib[1] * 1e3:>10.1f}"
              f"{lib[2]:>7.2f}{lib[3]:>8.2f}{lib[4]:>9.0f}{stock[0] * 1e3:>15.1f}"
              f"{stock[1] * 1e3:>10.1f}{stock[3]:>8.2f}{stock[4]:>9.0f}  {verdict(lib[3], GOAL)}")
    print()
    print(f"CPU of this process per write during the burst (the read's included), median over "
          f"{args.rounds} rounds; goal: library <= stock + one refresh ({refresh * 1e3:.2f} ms "
          f"measured), x{CPU_GOAL:.2f}")
    print(f"{'burst':12}{'library ms':>11}{'stock ms':>10}{'stock+refresh':>14}{'ratio':>7}  goal")
    seen = set()
    for kind, size, read, lib, stock in rows:
        if (kind, size) in seen or kind == "add":
            continue
        seen.add((kind, size))
        base = stock[5] + refresh
        print(f"{f'{kind} x{size}':12}{lib[5] * 1e3:>11.2f}{stock[5] * 1e3:>10.2f}"
              f"{base * 1e3:>14.2f}{lib[5] / base:>7.2f}  {verdict(lib[5] / base, CPU_GOAL)}")
    return 1 if args.check and worst > GOAL else 0


if __name__ == "__main__":
    run(main)
