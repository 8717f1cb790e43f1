"""Reads across a burst of writes: searches and lists read one after another from the start of
48 (and 200) concurrent adds, updates of one memory each or deletes of one memory each to their
end, against the same reads alone, through MemoryManager and through the stock engine (its own
Elasticsearch store; see _support), 1,000 seeded memories of one user. Every update and delete
acts on a memory its side's `add` made before the burst (outside the clock), with its entity
links.

Each round, per side: each read alone (the median of three), then one burst with the reads made
back to back until it ends, each read's time over the same read alone. A read counts for the
burst's start, middle or end third by when it began; the row gives the median of each third, the
median and the worst of all (over the rounds, the sides' order alternating). Goal: every third's
median at most 1.5 for the library. Every call runs on the caller's loop: a read queues behind the
burst wherever the two share workers.

Beside it, per burst: its writes per second (adds: the library at least 0.9 of the stock engine's)
and the process's CPU per write (its step processes', where the engine's spaCy steps run,
included), the reads' CPU taken out (each read's CPU measured alone), against the stock engine's
plus one index refresh (what the stock engine's caller pays to see the write
when the call returns, as the library's caller does); goal: at most that. Needs the test services
(scripts/bench starts them):

    .venv/bin/python bench/bench_write_burst.py [--bursts 48 200] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
import uuid
from pathlib import Path

from _support import (AGENT, USER, Pair, es_client, filler_texts, lib_made, rounds_arg, run,
                      seed, stock_made, turns, verdict)
from bench_ops import STOCK_FILTER, delete_found

GOAL = 1.5
CPU_GOAL = 1.0
RATE_GOAL = 0.9
PHASES = ("start", "middle", "end")


STEP_PIDS: list[int] = []


def find_step_processes():
    """The library's step processes of this process (the engine's spaCy steps run there)."""
    STEP_PIDS.clear()
    for entry in Path("/proc").iterdir():
        try:
            if (entry.name.isdigit()
                    and b"_serve_cpu_steps" in (entry / "cmdline").read_bytes()
                    and int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                    == os.getpid()):
                STEP_PIDS.append(int(entry.name))
        except OSError:
            continue


def cpu_seconds() -> float:
    """CPU of this process and of its step processes: a step moved out is still paid for."""
    total = time.process_time()
    for pid in STEP_PIDS:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


async def read_seconds(call) -> float:
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


async def across_burst(reads, alone, writes):
    """Reads made back to back while the writes run: ({read: [(phase, ratio)]}, writes per
    second, CPU seconds of this process per write with the reads' own CPU taken out).
    `reads` maps a read's name to a call maker, `alone` to (seconds, CPU seconds) alone."""
    start, cpu = time.perf_counter(), cpu_seconds()
    ended = []

    async def timed():
        # Timed inside the task: a done callback may not have run yet when the last read ends.
        results = await asyncio.gather(*writes, return_exceptions=True)
        ended.append(time.perf_counter() - start)
        return results

    burst = asyncio.ensure_future(timed())
    made = []
    names = list(reads)
    k = 0
    while not burst.done():
        name = names[k % len(names)]
        began = time.perf_counter() - start
        took = await read_seconds(reads[name](k))
        made.append((name, began, took))
        k += 1
    results = await burst
    seconds = ended[0]
    read_cpu = sum(alone[name][1] for name, _, _ in made)
    cpu = max(cpu_seconds() - cpu - read_cpu, 0.0) / len(results)
    failures = [r for r in results if isinstance(r, BaseException)]
    if failures:
        raise failures[0]
    figures = {name: [] for name in names}
    for name, began, took in made:
        phase = PHASES[min(int(3 * began / seconds), 2)]
        figures[name].append((phase, took / alone[name][0]))
    return figures, len(results) / seconds, cpu


def sides(pair: Pair):
    """Per side: (reads by name, writes by kind, index, maker of a memory by `add`). A read takes
    a number; an add takes a number, an update an id and a number, a delete an id."""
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
            pair.collection, lambda n: lib_made(manager, n)),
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
            pair.stock_collection, lambda n: stock_made(stock, n)),
    }


async def round_of(side, kind: str, size: int, number: int):
    """(each read's (phase, ratio) list, writes per second, CPU per write) of one side's burst."""
    reads, writes, index, made = side
    find_step_processes()
    alone = {}
    for name, call in reads.items():
        cpu = cpu_seconds()
        times = [await read_seconds(call(number + k)) for k in range(3)]
        alone[name] = (statistics.median(times), (cpu_seconds() - cpu) / 3)
    if kind == "add":
        burst = [writes["add"](number * 1000 + k) for k in range(size)]
    else:
        ids = await asyncio.gather(*(made(number * 1000 + k) for k in range(size)))
        if kind == "delete":
            burst = [writes["delete"](m) for m in ids]
        else:
            burst = [writes["update"](m, number * 1000 + k) for k, m in enumerate(ids)]
    return await across_burst({name: (lambda c: lambda k: c(number + 7 + k))(call)
                               for name, call in reads.items()}, alone, burst)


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


async def warm_step_processes(pair, wanted: int = 2, bound: float = 60.0):
    """The library starts its step processes (a read's, a write's) on first use; they take a few
    seconds to load the engine and its pipelines, paid once per process. The rounds begin once
    they answer, as they would in a process that has served calls for a while."""
    await pair.manager.search("warm up", user_id=USER, agent_id=AGENT)
    await pair.manager.add(USER, AGENT, turns("Warm up stays at Start"))
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        find_step_processes()
        if len(STEP_PIDS) >= wanted:
            break
        await asyncio.sleep(0.2)
    # Found in /proc as soon as they start; answering takes the start-up measured above.
    await asyncio.sleep(8)


def sides_reads(*sides):
    return list(dict.fromkeys(read for side in sides for read in side[0]))


def summary(pairs):
    """(median per third, median, worst) of (phase, ratio) pairs; None where a third has none."""
    ratios = [r for _, r in pairs]
    if not ratios:
        return [None] * len(PHASES), None, None
    thirds = [statistics.median(rs) if (rs := [r for p, r in pairs if p == phase]) else None
              for phase in PHASES]
    return thirds, statistics.median(ratios), max(ratios)


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", type=int, nargs="+", default=[48, 200])
    parser.add_argument("--kinds", nargs="+", default=["add", "update", "delete"])
    parser.add_argument("--memories", type=int, default=1000)
    rounds_arg(parser, 3)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a goal is not met")
    args = parser.parse_args()

    pair = await Pair("bench_burst_" + uuid.uuid4().hex[:8], stock=True).start()
    rows = []
    try:
        for index in (pair.collection, pair.stock_collection):
            seed(index, filler_texts(args.memories))
        refresh = refresh_cpu(pair.stock_collection)
        await warm_step_processes(pair)
        named = sides(pair)
        order = list(named)
        number = 0
        for kind in args.kinds:
            for size in args.bursts:
                figures = {name: ({}, [], []) for name in order}
                for r in range(args.rounds):
                    for name in (order if r % 2 == 0 else order[::-1]):
                        number += 1
                        reads, rate, cpu = await round_of(named[name], kind, size, number)
                        for read, pairs in reads.items():
                            figures[name][0].setdefault(read, []).extend(pairs)
                        figures[name][1].append(rate)
                        figures[name][2].append(cpu)
                row = {"kind": kind, "size": size}
                for name in order:
                    reads, rate, cpu = figures[name]
                    row[name] = ({read: summary(pairs) for read, pairs in reads.items()},
                                 statistics.median(rate), statistics.median(cpu),
                                 {read: len(pairs) for read, pairs in reads.items()})
                rows.append(row)
                lib, stock = row["library"], row["stock"]
                print(f"  {kind} x{size}: library {lib[1]:.0f} writes/s, reads "
                      + ", ".join(f"{read} {s[1] or 0:.2f} (worst {s[2] or 0:.2f})"
                                  for read, s in lib[0].items())
                      + f"; stock {stock[1]:.0f} writes/s, reads "
                      + ", ".join(f"{read} {s[1] or 0:.2f}" for read, s in stock[0].items()),
                      file=sys.stderr, flush=True)
    finally:
        await pair.close()

    def third(value):
        return f"{value:>7.2f}" if value is not None else f"{'-':>7}"

    print(f"reads made back to back across a burst of concurrent writes / the same read alone, "
          f"{args.rounds} rounds, {args.memories} memories; start/middle/end = median of the reads "
          f"begun in that third of the burst; library goal: each third <= {GOAL:.2f}; stock = "
          f"the engine with its own Elasticsearch store (no goal)")
    print(f"{'burst':10}{'read':>7}{'reads':>6}{'start':>7}{'middle':>7}{'end':>7}{'median':>7}"
          f"{'worst':>7}  |{'stock start':>12}{'middle':>7}{'end':>7}{'worst':>7}  goal")
    failed = False
    for row in rows:
        lib, stock = row["library"], row["stock"]
        for read in sides_reads(lib, stock):
            thirds, median, worst = lib[0].get(read, ([None] * 3, None, None))
            s_thirds, _, s_worst = stock[0].get(read, ([None] * 3, None, None))
            known = [t for t in thirds if t is not None]
            # A read none of whose kind began during the burst decides nothing.
            goal = verdict(max(known), GOAL) if known else "none read"
            failed |= goal != "ok"
            print(f"{row['kind'] + ' x' + str(row['size']):10}{read:>7}{lib[3].get(read, 0):>6}"
                  f"{''.join(third(t) for t in thirds)}{third(median)}{third(worst)}  |"
                  f"{third(s_thirds[0]):>12}{third(s_thirds[1])}{third(s_thirds[2])}"
                  f"{third(s_worst)}  {goal}")
    print()
    print(f"writes per second of each burst, median over {args.rounds} rounds; goal for adds: "
          f"library / stock >= {RATE_GOAL:.2f}")
    print(f"{'burst':10}{'library':>9}{'stock':>8}{'ratio':>7}  goal")
    for row in rows:
        lib, stock = row["library"][1], row["stock"][1]
        goal = ""
        if row["kind"] == "add":
            goal = "ok" if lib / stock >= RATE_GOAL else "UNDER"
            failed |= goal != "ok"
        print(f"{row['kind'] + ' x' + str(row['size']):10}{lib:>9.1f}{stock:>8.1f}"
              f"{lib / stock:>7.2f}  {goal}")
    print()
    print(f"CPU of this process per write during the burst (the reads' CPU, measured alone, taken "
          f"out), median over {args.rounds} rounds; goal: library <= stock + one refresh "
          f"({refresh * 1e3:.2f} ms measured), x{CPU_GOAL:.2f}")
    print(f"{'burst':10}{'library ms':>11}{'stock ms':>10}{'stock+refresh':>14}{'ratio':>7}  goal")
    for row in rows:
        lib, stock = row["library"][2], row["stock"][2]
        base = stock + refresh
        failed |= lib / base > CPU_GOAL
        print(f"{row['kind'] + ' x' + str(row['size']):10}{lib * 1e3:>11.2f}{stock * 1e3:>10.2f}"
              f"{base * 1e3:>14.2f}{lib / base:>7.2f}  {verdict(lib / base, CPU_GOAL)}")
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
