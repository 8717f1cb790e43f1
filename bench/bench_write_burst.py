"""Reads across a burst of writes: searches and lists read one after another from the start of
48 (and 200) concurrent adds, updates of one memory each or deletes of one memory each to their
end, against the same reads alone, through MemoryManager and through the stock engine (its own
Elasticsearch store; see _support), 1,000 seeded memories of one user. Every update and delete
acts on a memory its side's `add` made before the burst (outside the clock), with its entity
links.

Each round, per side (the sides' order alternating): each read alone (the median of three), then
one burst with the reads made back to back until it ends, each read's time over the same read
alone. A read counts for the burst's start, middle or end third by when it began. A row's figure
per round is the median of the library's reads begun in each third; goal: each third at most 1.5.
Every call runs on the caller's loop: a read queues behind the burst wherever the two share
workers. The stock engine's reads are shown beside them, with no goal.

Beside it, per round, a second burst of the same size with no read beside it: its writes per
second (adds: the library at least 0.9 of the stock engine's) and the process's CPU per write (its
step processes', where the engine's spaCy steps run, included); goal: the library's at most the
stock engine's. Not the burst with reads: reads made back to back load the side whose reads are
quicker with more of them (the library made 39-41 reads during 48 adds, the stock engine 5-7),
and in a process bound by the interpreter lock they slow that side's writes and cost more CPU
than alone. The library's writes are visible when the burst's calls return; the
stock engine gives that with its burst gathered and its index refreshed once after the last
write, the fastest way it has, so its burst (time and CPU) includes that one refresh.

Every figure is a ratio of two sides (or of a read to itself alone) taken per round; a row is
decided when its interval lies on one side of its goal (_support.Decision), and rounds are added
while one straddles it, up to --max-rounds. Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_write_burst.py [--bursts 48 200] [--rounds 5] [--max-rounds 15]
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

from _support import (AGENT, USER, Decision, Pair, es_client, filler_texts, lib_made, max_rounds,
                      made_text, ratio_values, rounds_arg, run, seed, stock_made, turns,
                      undecided_note, until_decided)
from bench_ops import STOCK_FILTER, embeddable, read_own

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


async def across_burst(reads, alone, writes, settle=None):
    """Reads made back to back while the writes run: ({read: [(phase, ratio)]}, writes per
    second, CPU seconds of this process per write with the reads' own CPU taken out); with no
    reads, the burst alone.
    `reads` maps a read's name to a call maker, `alone` to (seconds, CPU seconds) alone;
    `settle`, when given, is awaited after the last write as part of the burst."""
    start, cpu = time.perf_counter(), cpu_seconds()
    ended = []

    async def timed():
        # Timed inside the task: a done callback may not have run yet when the last read ends.
        results = await asyncio.gather(*writes, return_exceptions=True)
        if settle is not None and not any(isinstance(r, BaseException) for r in results):
            await settle()
        ended.append(time.perf_counter() - start)
        return results

    burst = asyncio.ensure_future(timed())
    made = []
    names = list(reads)
    k = 0
    while names and not burst.done():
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


def sides(pair: Pair, es):
    """Per side: (reads by name, writes by kind, what ends its burst or None, maker of a memory by
    `add`). A read takes a number; an add takes a number, an update an id and a number, a delete
    an id."""
    from vorn_memory.enums import MemoryScope

    manager, stock = pair.manager, pair.stock
    texts = filler_texts(100)
    user_scope = {MemoryScope.USER}
    stock_meta = {"source": USER, "target": AGENT, "role": "user"}

    def lib_search(i):
        return lambda: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT)

    def stock_search(i):
        return lambda: stock.search(texts[i % len(texts)], filters=dict(STOCK_FILTER), top_k=10,
                                    threshold=0.3)

    async def stock_update(m, i):
        await read_own(stock, m, USER)
        return await stock.update(m, f"Person{i} moved to Town{i}", metadata=stock_meta)

    async def stock_delete(m):
        await read_own(stock, m, USER)
        return await stock.delete(m)

    return {
        "library": (
            {"search": lib_search,
             "list": lambda i: lambda: manager.list_memories(user_id=USER, agent_id=AGENT)},
            {"add": lambda i: manager.add(USER, AGENT, turns(made_text(i))),
             "update": lambda m, i: manager.update(m, f"Person{i} moved to Town{i}",
                                                   user_id=USER, agent_id=AGENT,
                                                   scopes=user_scope),
             "delete": lambda m: manager.delete([m], user_id=USER, agent_id=AGENT,
                                                scopes=user_scope)},
            None, lambda n: lib_made(manager, n)),
        "stock": (
            {"search": stock_search,
             "list": lambda i: lambda: stock.get_all(filters=dict(STOCK_FILTER), top_k=100)},
            {"add": lambda i: stock.add(
                [{"role": "user", "content": made_text(i)}],
                user_id=USER, agent_id=AGENT,
                metadata={**stock_meta, "is_important": False, "mark_important_at": None}),
             "update": stock_update,
             "delete": stock_delete},
            # Its burst visible when it returns, as the library's calls are: one refresh after
            # the last write (a refresh after each would make it slower than it needs to be).
            lambda: asyncio.to_thread(es.indices.refresh, index=pair.stock_collection),
            lambda n: stock_made(stock, n)),
    }


async def round_of(side, kind: str, size: int, number: int):
    """(each read's (phase, ratio) list, writes per second, CPU per write) of one side's burst."""
    reads, writes, settle, made = side
    find_step_processes()
    alone = {}
    for name, call in reads.items():
        cpu = cpu_seconds()
        times = [await read_seconds(call(number + k)) for k in range(3)]
        alone[name] = (statistics.median(times), (cpu_seconds() - cpu) / 3)
    # Numbers whose texts the hashing embedder can embed (see bench_ops.embeddable): one the node
    # refused would fail the burst.
    numbers = [n for n, _ in zip(filter(embeddable, range(number * 10**4, (number + 1) * 10**4)),
                                 range(2 * size))]

    async def burst_of(numbers):
        if kind == "add":
            return [writes["add"](n) for n in numbers]
        ids = await asyncio.gather(*(made(n) for n in numbers))
        if kind == "delete":
            return [writes["delete"](m) for m in ids]
        return [writes["update"](m, n) for m, n in zip(ids, numbers, strict=True)]

    # The burst alone gives the rate and the CPU; the burst with reads gives the reads.
    _, rate, cpu = await across_burst({}, alone, await burst_of(numbers[:size]), settle)
    figures, _, _ = await across_burst({name: (lambda c: lambda k: c(number + 7 + k))(call)
                                        for name, call in reads.items()}, alone,
                                       await burst_of(numbers[size:]), settle)
    return figures, rate, cpu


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


def thirds(pairs):
    """The median ratio of the reads begun in each third of a burst; None where a third has
    none."""
    return [statistics.median(rs) if (rs := [r for p, r in pairs if p == phase]) else None
            for phase in PHASES]


class Row:
    """One kind and size of burst: each side's figures per round and the row's Decisions."""

    def __init__(self, kind: str, size: int, reads):
        self.kind, self.size, self.reads = kind, size, list(reads)
        # Per side, per round: ({read: [(phase, ratio)]}, writes per second, CPU per write).
        self.rounds = {"library": [], "stock": []}

    @property
    def label(self) -> str:
        return f"{self.kind} x{self.size}"

    def series(self, side: str, at: int):
        return [figures[at] for figures in self.rounds[side]]

    def third_values(self, side: str, read: str, phase: int) -> list[float]:
        """The round's median of the reads begun in that third, for the rounds that have any."""
        return [t for reads, _, _ in self.rounds[side]
                if (t := thirds(reads.get(read, []))[phase]) is not None]

    def read_decisions(self):
        """{(read, third): Decision or None (no read began there in any round)}."""
        out = {}
        for read in self.reads:
            for phase in range(len(PHASES)):
                values = self.third_values("library", read, phase)
                out[(read, phase)] = Decision(values, GOAL) if values else None
        return out

    def rate_decision(self):
        if self.kind != "add":
            return None
        return Decision(ratio_values(self.series("library", 1), self.series("stock", 1)),
                        RATE_GOAL, at_least=True)

    def cpu_decision(self):
        return Decision(ratio_values(self.series("library", 2), self.series("stock", 2)),
                        CPU_GOAL)

    def decisions(self):
        found = [d for d in self.read_decisions().values() if d is not None]
        return found + [d for d in (self.rate_decision(), self.cpu_decision()) if d is not None]


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", type=int, nargs="+", default=[48, 200])
    parser.add_argument("--kinds", nargs="+", default=["add", "update", "delete"])
    parser.add_argument("--memories", type=int, default=1000)
    rounds_arg(parser, 5)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within its goal")
    args = parser.parse_args()

    pair = await Pair("bench_burst_" + uuid.uuid4().hex[:8], stock=True).start()
    es = es_client()
    rows = []
    try:
        for index in (pair.collection, pair.stock_collection):
            seed(index, filler_texts(args.memories))
        await warm_step_processes(pair)
        named = sides(pair, es)
        order = list(named)
        numbers = iter(range(1, 10**9))
        for kind in args.kinds:
            for size in args.bursts:
                row = Row(kind, size, named["library"][0])

                async def one_round(r, row=row):
                    for name in (order if r % 2 == 0 else order[::-1]):
                        row.rounds[name].append(
                            await round_of(named[name], row.kind, row.size, next(numbers)))

                await until_decided(one_round, row.decisions, rounds=args.rounds,
                                    max_rounds=max_rounds(args))
                rows.append(row)
                lib, stock = (statistics.median(row.series(n, 1)) for n in order)
                print(f"  {row.label}: {len(row.rounds['library'])} rounds, library {lib:.0f} "
                      f"writes/s, stock {stock:.0f} writes/s", file=sys.stderr, flush=True)
    finally:
        await pair.close()
        es.close()

    failed, undecided = False, []

    def judged(label, decision):
        nonlocal failed
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{label} ({decision.spread()})")
        return decision.cell()

    def figure(value):
        return f"{value:.2f}" if value is not None else "-"

    print(f"reads made back to back across a burst of concurrent writes / the same read alone, "
          f"{args.rounds} to {max_rounds(args)} interleaved rounds, {args.memories} memories; a "
          f"round's figure per third: the median of the reads begun in it; goal: the library's "
          f"<= {GOAL:.2f} in each third; stock = the engine with its own Elasticsearch store (the "
          f"median of its rounds, no goal)")
    print(f"{'burst':12}{'read':7}{'third':>7}{'reads':>6}{'worst':>7}{'stock':>7}  library: "
          f"min, median [interval] verdict (rounds)")
    for row in rows:
        for (read, phase), decision in row.read_decisions().items():
            began = [r for reads, _, _ in row.rounds["library"] for p, r in reads.get(read, [])
                     if p == PHASES[phase]]
            stock = row.third_values("stock", read, phase)
            line = (f"{row.label:12}{read:7}{PHASES[phase]:>7}{len(began):>6}"
                    f"{figure(max(began, default=None)):>7}"
                    f"{figure(statistics.median(stock) if stock else None):>7}  ")
            if decision is None:
                # A third none of whose reads began in any round decides nothing.
                failed = True
                undecided.append(f"{row.label} {read} {PHASES[phase]} (none read)")
                line += "none read"
            else:
                line += judged(f"{row.label} {read} {PHASES[phase]}", decision)
            print(line)
    print()
    print(f"writes per second of each burst with no read beside it (the stock engine's with its "
          f"one refresh), median of the rounds; goal for adds: library / stock >= "
          f"{RATE_GOAL:.2f}")
    print(f"{'burst':12}{'library':>9}{'stock':>8}  library / stock: min, median [interval] "
          f"verdict (rounds)")
    for row in rows:
        lib, stock = row.series("library", 1), row.series("stock", 1)
        decision = row.rate_decision()
        ratios = ratio_values(lib, stock)
        cell = (judged(f"{row.label} writes/s", decision) if decision is not None
                else f"{min(ratios):.2f}, {statistics.median(ratios):.2f} (no goal)")
        print(f"{row.label:12}{statistics.median(lib):>9.1f}{statistics.median(stock):>8.1f}  "
              f"{cell}")
    print()
    print(f"CPU of this process and its step processes per write during the burst with no read "
          f"beside it (the stock engine's one refresh included), median of the rounds; goal: "
          f"library / stock <= {CPU_GOAL:.2f}")
    print(f"{'burst':12}{'library ms':>11}{'stock ms':>10}  library / stock: min, median "
          f"[interval] verdict (rounds)")
    for row in rows:
        lib, stock = row.series("library", 2), row.series("stock", 2)
        print(f"{row.label:12}{statistics.median(lib) * 1e3:>11.2f}"
              f"{statistics.median(stock) * 1e3:>10.2f}  "
              f"{judged(f'{row.label} CPU per write', row.cpu_decision())}")
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
