"""A mixed workload for --minutes (default 10) through MemoryManager and through the stock engine
with its own Elasticsearch store (see _support), both at once, each in a process of its own, each
store holding --memories (default 10,000): is each operation within 1.10 of the stock engine's,
and does the library's latency drift over a long run more than the stock engine's?

Both sides run the same plan: calls offered at a fixed rate (--rate per second, at most
--concurrency in flight; a call that finds them all busy waits, and that wait is reported, not
timed), each an add of a new memory (the doubles' extraction and embedding, its entity links), a
search, a list, an update or a delete of a memory the side's own `add` made, for one of --users
users. A delete takes the user's oldest memory, an update a random one; with no memory left the
call is an add. Adds and deletes are offered at the same rate, so the store stays about its
starting size only because the users delete, as an app would; its size at the end is printed.
Before the warm-up each side's index gets --memories memories of the same texts, shared among the
users, written straight into it in bulk (they have no entity links; updates and deletes act only on
memories the side's `add` made).

The two processes start the plan at the same moment, after their warm-up (the library's step
processes up), so both see the same machine over the same time. Per operation and side: the
median and the 90th percentile of the calls begun in the first and in the last three minutes (a
third of the run if shorter), and the drift, last median / first median. Two goals per operation:
the library's median over the stock engine's at most 1.10, decided on the ratios of the two sides'
medians over each half minute (a round: both sides on the same machine over the same 30 s; see
_support.Decision: a ratio whose interval straddles 1.10 is reported undecided); and
the library's drift at most 1.10 times the stock engine's. Also printed: the resident memory of each
side's process (and with its child processes: the library's step processes) at the start and the
end of the plan, calls that failed, and the load average over the run. Needs the test services
(scripts/bench starts them):

    .venv/bin/python bench/bench_mixed.py [--minutes 10] [--memories 10000] [--rate 6] [--check]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

from _support import (AGENT, Decision, bench_config, es_client, filler_texts, no_maintenance,
                      ratio_values, seed, stock_engine, turns, undecided_note, verdict)
from bench_ops import delete_found, read_own

GOAL = 1.10
# The rounds of the library/stock ratios: both sides' medians over the same half minute.
ROUND_SECONDS = 30.0
OPS = ("add", "search", "list", "update", "delete")
# Adds and deletes at one weight: the store holds about what the warm-up left.
WEIGHTS = (25, 25, 10, 15, 25)
FRIENDS = ("Alice", "Bruno", "Chidi", "Dagny", "Emeka", "Farah")


def plan(minutes: float, rate: float, users: int, seed: int):
    """(offset seconds, operation, user number, call number, a random number) per call."""
    rng = random.Random(seed)
    count = int(minutes * 60 * rate)
    return [(k / rate, rng.choices(OPS, WEIGHTS)[0], rng.randrange(users), k, rng.random())
            for k in range(count)]


def user_name(number: int) -> str:
    return f"mixed-user-{number}"


def add_text(user: int, n: int) -> str:
    return f"Mover{n} met {FRIENDS[(n + user) % len(FRIENDS)]} today at Firm{n}"


def update_text(user: int, n: int) -> str:
    return f"Mover{n} moved with {FRIENDS[(n + user) % len(FRIENDS)]} to Town{n}"


def query_text(user: int, n: int) -> str:
    return f"Where did Mover{n} meet {FRIENDS[(n + user) % len(FRIENDS)]}"


def rss_mib(pid: int) -> float:
    pages = int(Path(f"/proc/{pid}/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def tree_rss_mib(root: int) -> float:
    """Resident memory of a process and all its descendants."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int(
                    (entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                continue
    tree, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in tree:
                tree.add(pid)
                frontier.append(pid)
    total = 0.0
    for pid in tree:
        try:
            total += rss_mib(pid)
        except OSError:
            continue
    return total


class LibrarySide:
    def __init__(self, collection: str, tmp: str):
        self.collection = collection
        self.config = bench_config(collection, str(Path(tmp) / "lib.db"))
        self.manager = None

    async def start(self):
        from vorn_memory import MemoryManager
        from vorn_memory.enums import MemoryScope

        self.scopes = {MemoryScope.USER}
        self.manager = MemoryManager(config=self.config, maintenance_settings=no_maintenance())

    async def add(self, user, text):
        chunks = await self.manager.add(user_name(user), AGENT, turns(text))
        return [c.id for c in chunks]

    async def search(self, user, text):
        await self.manager.search(text, user_id=user_name(user), agent_id=AGENT)

    async def list(self, user):
        await self.manager.list_memories(user_id=user_name(user), agent_id=AGENT)

    async def update(self, user, memory_id, text):
        await self.manager.update(memory_id, text, user_id=user_name(user), agent_id=AGENT,
                                  scopes=self.scopes)

    async def delete(self, user, memory_id):
        await self.manager.delete([memory_id], user_id=user_name(user), agent_id=AGENT,
                                  scopes=self.scopes)

    async def close(self):
        await self.manager.aclose()


class StockSide:
    """The stock engine. A manager on a collection of its own is built first and left idle: the
    engine reaches the inference doubles through the library's provider, as in every stock
    baseline of these benchmarks."""

    def __init__(self, collection: str, tmp: str):
        self.collection = collection
        self.tmp = tmp
        self.helper_collection = collection + "_helper"
        self.manager = None
        self.engine = None

    async def start(self):
        from vorn_memory import MemoryManager

        self.manager = MemoryManager(
            config=bench_config(self.helper_collection, str(Path(self.tmp) / "helper.db")),
            maintenance_settings=no_maintenance())
        await self.manager.add("mixed-helper", AGENT, turns("Warm up sits at Start"))
        self.engine = stock_engine(self.collection, str(Path(self.tmp) / "stock.db"))

    @staticmethod
    def metadata(user):
        return {"source": user_name(user), "target": AGENT, "role": "user"}

    @staticmethod
    def filters(user):
        return {"user_id": user_name(user), "agent_id": AGENT}

    async def add(self, user, text):
        answer = await self.engine.add(
            [{"role": "user", "content": text}], user_id=user_name(user), agent_id=AGENT,
            metadata={**self.metadata(user), "is_important": False, "mark_important_at": None})
        return [r["id"] for r in answer["results"] if r.get("event", "ADD") == "ADD"]

    async def search(self, user, text):
        await self.engine.search(text, filters=self.filters(user), top_k=10, threshold=0.3)

    async def list(self, user):
        await self.engine.get_all(filters=self.filters(user), top_k=100)

    async def update(self, user, memory_id, text):
        # Another call of the run may have deleted it: as the library's update, nothing changes.
        if await read_own(self.engine, memory_id, user_name(user), strict=False) is not None:
            await self.engine.update(memory_id, text, metadata=self.metadata(user))

    async def delete(self, user, memory_id):
        if await read_own(self.engine, memory_id, user_name(user), strict=False) is not None:
            await delete_found(self.engine, memory_id)

    async def close(self):
        await self.manager.aclose()


def seed_store(index: str, memories: int, users: int):
    """`memories` memories shared among the users, the same texts on both sides."""
    for u in range(users):
        share = memories // users + (u < memories % users)
        seed(index, filler_texts(share, tag=f"u{u}x"), user=user_name(u), agent=AGENT)


def store_size(index: str) -> tuple[int, int]:
    """(memories, entity entries) in a side's indices."""
    es = es_client()
    try:
        es.indices.refresh(index=[index, index + "_entities"], ignore_unavailable=True)
        return tuple(es.count(index=name)["count"] if es.indices.exists(index=name) else 0
                     for name in (index, index + "_entities"))
    finally:
        es.close()


def drop_indices(*names: str):
    es = es_client()
    try:
        es.indices.delete(index=[i for n in names for i in (n, n + "_entities")],
                          ignore_unavailable=True)
    except Exception:  # noqa: BLE001 - clean-up of a benchmark index is best effort
        pass
    finally:
        es.close()


async def run_side(args) -> dict:
    """One side in this process: warm up, tell the parent, wait for its go, run the plan."""
    collection = f"bench_mixed_{args.tag}_{args.side}"
    tmp = tempfile.mkdtemp(prefix="vorn_bench_mixed_")
    side = (LibrarySide if args.side == "library" else StockSide)(collection, tmp)
    await side.start()
    pools = {u: [] for u in range(args.users)}
    # Warm-up, untimed: every operation once per user and a pool of memories to act on; the
    # library's step processes start on first use and take seconds to load. The first add
    # creates the library's index; the store's bulk of memories goes in after it.
    for u in range(args.users):
        for k in range(args.seed_memories):
            pools[u] += await side.add(u, add_text(u, 10**8 + u * 1000 + k))
        if u == 0 and args.memories:
            await asyncio.to_thread(seed_store, side.collection, args.memories, args.users)
        await side.search(u, query_text(u, 10**8 + u * 1000))
        await side.list(u)
        await side.update(u, pools[u][-1], update_text(u, 10**8 + u * 1000))
        await side.delete(u, pools[u].pop(0))
    await asyncio.sleep(args.settle)

    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)

    calls = plan(args.minutes, args.rate, args.users, args.seed)
    gate = asyncio.Semaphore(args.concurrency)
    records = []  # (began offset, operation, seconds, queued seconds, error or None)
    busy = set()  # ids an update or delete is acting on
    rss_start = (rss_mib(os.getpid()), tree_rss_mib(os.getpid()))
    loads = [os.getloadavg()[0]]
    start = time.perf_counter()

    async def one(offset, op, user, n, pick):
        asked = time.perf_counter()
        async with gate:
            began = time.perf_counter()
            pool = [m for m in pools[user] if m not in busy]
            if op in ("update", "delete") and not pool:
                op = "add"
            error = None
            target = None
            try:
                if op == "add":
                    clock = time.perf_counter()
                    ids = await side.add(user, add_text(user, n))
                    seconds = time.perf_counter() - clock
                    pools[user] += ids
                elif op == "search":
                    clock = time.perf_counter()
                    await side.search(user, query_text(user, max(n - 40, 0)))
                    seconds = time.perf_counter() - clock
                elif op == "list":
                    clock = time.perf_counter()
                    await side.list(user)
                    seconds = time.perf_counter() - clock
                else:
                    target = pool[0] if op == "delete" else pool[int(pick * len(pool))]
                    busy.add(target)
                    clock = time.perf_counter()
                    if op == "delete":
                        await side.delete(user, target)
                        pools[user].remove(target)
                    else:
                        await side.update(user, target, update_text(user, n))
                    seconds = time.perf_counter() - clock
            except Exception as exc:  # noqa: BLE001 - a failed call is counted, not fatal
                seconds = time.perf_counter() - began
                error = f"{type(exc).__name__}: {exc}"[:200]
            finally:
                busy.discard(target)
        records.append((began - start, op, seconds, began - asked, error))

    async def sample_load():
        while True:
            await asyncio.sleep(30)
            loads.append(os.getloadavg()[0])

    sampler = asyncio.ensure_future(sample_load())
    tasks = []
    next_note = 60.0
    for offset, op, user, n, pick in calls:
        delay = start + offset - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(one(offset, op, user, n, pick)))
        if offset >= next_note:
            print(f"  {args.side}: {offset / 60:.0f} min, {len(records)} calls done, "
                  f"{sum(len(p) for p in pools.values())} memories in the pools", file=sys.stderr,
                  flush=True)
            next_note += 60.0
    await asyncio.wait_for(asyncio.gather(*tasks), timeout=300)
    elapsed = time.perf_counter() - start
    sampler.cancel()
    loads.append(os.getloadavg()[0])
    rss_end = (rss_mib(os.getpid()), tree_rss_mib(os.getpid()))
    index = side.collection
    size = await asyncio.to_thread(store_size, index)
    await side.close()
    drop_indices(collection, collection + "_helper")
    return {"side": args.side, "records": records, "elapsed": elapsed, "rss_start": rss_start,
            "rss_end": rss_end, "store": size, "loads": loads,
            "pool": sum(len(p) for p in pools.values())}


def window(records, op, low, high):
    return [r[2] for r in records if r[1] == op and low <= r[0] < high and r[4] is None]


def p90(values):
    return statistics.quantiles(values, n=10)[-1] if len(values) >= 2 else values[0]


def absolute_ratios(results: dict, total: float):
    """Per operation: (library median, stock median, Decision over the rounds' ratios)."""
    rounds = max(int(total // ROUND_SECONDS), 1)
    out, undecided = {}, []
    for op in OPS:
        lib_all = window(results["library"]["records"], op, 0.0, float("inf"))
        stock_all = window(results["stock"]["records"], op, 0.0, float("inf"))
        per_round = [tuple(window(results[side]["records"], op, r * ROUND_SECONDS,
                                  (r + 1) * ROUND_SECONDS) for side in ("library", "stock"))
                     for r in range(rounds)]
        pairs = [(statistics.median(a), statistics.median(b)) for a, b in per_round if a and b]
        if not lib_all or not stock_all or not pairs:
            out[op] = (None, None, None)
            continue
        decision = Decision(ratio_values(*zip(*pairs)), GOAL)
        out[op] = (statistics.median(lib_all), statistics.median(stock_all), decision)
        if not decision.decided:
            undecided.append(f"{op} ({decision.spread()})")
    return out, undecided


def report(results: dict, args) -> bool:
    """Prints the table; True when an operation's drift is over its goal."""
    total = args.minutes * 60
    span = min(180.0, total / 3)
    print(f"mixed run, {args.minutes:g} min, {args.memories:,} memories seeded per store, "
          f"{args.rate:g} calls/s offered per side (at most "
          f"{args.concurrency} in flight), {args.users} users, both sides at once in two "
          f"processes; first = calls begun in the first {span / 60:.1f} min, last = in the last "
          f"{span / 60:.1f} min; drift = last median / first median; goal: library drift <= "
          f"{GOAL:.2f} x stock drift")
    print(f"{'operation':10}{'side':>8}{'calls':>7}{'first ms':>10}{'p90':>8}{'last ms':>9}"
          f"{'p90':>8}{'drift':>7}{'p90 drift':>10}{'lib/stock':>10}  goal")
    over = False
    for op in OPS:
        drifts = {}
        for name in ("library", "stock"):
            records = results[name]["records"]
            first = window(records, op, 0.0, span)
            last = window(records, op, total - span, float("inf"))
            count = sum(r[1] == op for r in records)
            if not first or not last:
                print(f"{op:10}{name:>8}{count:>7}   too few calls in a window")
                continue
            drift = statistics.median(last) / statistics.median(first)
            drifts[name] = drift
            cells = ""
            if name == "stock" and "library" in drifts:
                ratio = drifts["library"] / drift
                over |= ratio > GOAL
                cells = f"{ratio:>10.2f}  {verdict(ratio, GOAL)}"
            print(f"{op:10}{name:>8}{count:>7}{statistics.median(first) * 1e3:>10.1f}"
                  f"{p90(first) * 1e3:>8.1f}{statistics.median(last) * 1e3:>9.1f}"
                  f"{p90(last) * 1e3:>8.1f}{drift:>7.2f}{p90(last) / p90(first):>10.2f}{cells}")
        if len(drifts) < 2:
            over = True
    print()
    absolute, undecided = absolute_ratios(results, total)
    print(f"library / stock engine, median call of the whole run and of each {ROUND_SECONDS:.0f} s "
          f"(a round); goal <= {GOAL:.2f}; cells: min, median [interval] verdict (rounds)")
    print(f"{'operation':10}{'library ms':>11}{'stock ms':>10}{'whole run':>10}  per round")
    for op, (lib, stock, decision) in absolute.items():
        if decision is None:
            print(f"{op:10}   too few calls in a round")
            over = True
            continue
        print(f"{op:10}{lib * 1e3:>11.1f}{stock * 1e3:>10.1f}{lib / stock:>10.2f}  "
              f"{decision.cell()}")
        over |= decision.verdict != "ok"
    print(undecided_note(undecided))
    print()
    print(f"{'side':8}{'calls':>7}{'failed':>7}{'calls/s':>8}{'queued p90 ms':>14}"
          f"{'RSS start':>10}{'end MiB':>8}{'+children start':>16}{'end MiB':>8}"
          f"{'memories':>9}{'entities':>9}")
    for name in ("library", "stock"):
        r = results[name]
        records = r["records"]
        failed = [x for x in records if x[4] is not None]
        queued = [x[3] for x in records]
        print(f"{name:8}{len(records):>7}{len(failed):>7}{len(records) / r['elapsed']:>8.2f}"
              f"{p90(queued) * 1e3:>14.1f}{r['rss_start'][0]:>10.0f}{r['rss_end'][0]:>8.0f}"
              f"{r['rss_start'][1]:>16.0f}{r['rss_end'][1]:>8.0f}{r['store'][0]:>9}"
              f"{r['store'][1]:>9}")
        for error in sorted({x[4] for x in failed})[:3]:
            print(f"  {name} failure: {error}")
        over |= bool(failed) and name == "library"
    loads = results["library"]["loads"] + results["stock"]["loads"]
    print(f"load average (1 min) over the run: {min(loads):.1f}-{max(loads):.1f}; memories = "
          f"documents in the side's index at the end (entities: its entity index)")
    return over


def prefixed(name: str, stream):
    for line in stream:
        print(f"[{name}] {line}", end="", file=sys.stderr, flush=True)


def run_parent(args) -> int:
    tag = uuid.uuid4().hex[:8]
    out = Path(tempfile.mkdtemp(prefix="vorn_bench_mixed_"))
    children = {}
    for name in ("library", "stock"):
        command = [sys.executable, __file__, "--side", name, "--tag", tag,
                   "--out", str(out / f"{name}.json")]
        for key in ("minutes", "rate", "concurrency", "users", "seed", "seed_memories",
                    "settle", "memories"):
            command += [f"--{key.replace('_', '-')}", str(getattr(args, key))]
        children[name] = subprocess.Popen(command, stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          text=True)
        # Each side's log lines carry its name: an engine warning must say whose it is.
        threading.Thread(target=prefixed, args=(name, children[name].stderr),
                         daemon=True).start()
    try:
        for name, child in children.items():
            # Anything a library prints on its own is passed on; "ready" ends the warm-up.
            while (line := child.stdout.readline()) and line.strip() != "ready":
                print(line, end="", file=sys.stderr)
            if not line:
                raise RuntimeError(f"the {name} side did not start (exit {child.wait()})")
        print(f"  both sides warm; the plan starts ({args.minutes:g} min)", file=sys.stderr,
              flush=True)
        for child in children.values():
            child.stdin.write("go\n")
            child.stdin.flush()
        for name, child in children.items():
            if child.wait() != 0:
                raise RuntimeError(f"the {name} side failed (exit {child.returncode})")
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
                child.wait()
    results = {name: json.loads((out / f"{name}.json").read_text()) for name in children}
    over = report(results, args)
    return 1 if args.check and over else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rate", type=float, default=6.0, help="calls offered per second")
    parser.add_argument("--concurrency", type=int, default=8, help="calls in flight at most")
    parser.add_argument("--users", type=int, default=4)
    parser.add_argument("--seed", type=int, default=69, help="the plan's random seed")
    parser.add_argument("--seed-memories", type=int, default=10,
                        help="memories each user's warm-up adds")
    parser.add_argument("--memories", type=int, default=10000,
                        help="memories written in bulk into each store before the plan")
    parser.add_argument("--settle", type=float, default=8.0,
                        help="seconds after the warm-up for step processes to load")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when an operation is over a goal or undecided")
    parser.add_argument("--side", choices=("library", "stock"), help=argparse.SUPPRESS)
    parser.add_argument("--tag", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side is None:
        return run_parent(args)
    result = asyncio.run(run_side(args))
    Path(args.out).write_text(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
