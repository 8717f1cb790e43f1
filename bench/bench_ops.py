"""Each memory operation through MemoryManager against the same engine calls made directly, at
100, 1,000 and 10,000 memories of one user.

The store is seeded straight into Elasticsearch in bulk. Every row prints the per-call time of
each side (the median call of a round, median over the rounds) and the ratio library/engine (min
and median over interleaved rounds); goal: at most 1.10. Needs the test services (scripts/bench
starts them):

    .venv/bin/python bench/bench_ops.py [--sizes 100 1000 10000] [--rounds 7] [--calls 3]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import uuid

from _support import (AGENT, USER, Pair, es_client, filler_texts, interleaved, ratios,
                      rounds_arg, run, seed, turns, verdict)

GOAL = 1.10
# Calls per side per round: quick reads take more so one slow store answer does not decide a
# round; an add's time swings with the refresh it forces (50-250 ms) and takes 8; the other
# writes wait for the index refresh (about a second) and take fewer.
CALLS = {"search": 10, "search+important": 10, "list": 10, "add": 8}
DEFAULT_CALLS = 2
ROLE_FILTER = {"user_id": USER, "agent_id": AGENT, "role": "user", "source": USER, "target": AGENT}


def ops(pair: Pair, ids: list[str]):
    from elasticsearch import helpers
    from vorn_memory.enums import MemoryScope

    manager, engine, index = pair.manager, pair.engine, pair.collection
    user_scope = {MemoryScope.USER}
    texts = filler_texts(len(ids))
    es = es_client()

    def drop(memory_ids):
        actions = [{"_op_type": "delete", "_index": index, "_id": m} for m in memory_ids]
        if actions:
            helpers.bulk(es, actions, refresh=True, raise_on_error=False)

    async def lib_added(chunks):
        drop(c.id for c in chunks)

    async def eng_added(answer):
        drop(r["id"] for r in answer.get("results", []))

    async def one_marked(i):
        (memory_id,) = seed(index, [f"zq{i}a zq{i}b zq{i}c"])
        return memory_id

    async def one_marker_text(i):
        await one_marked(i)
        return f"zq{i}a zq{i}b zq{i}c"

    async def engine_search(query, **kw):
        return await engine.search(query, filters=dict(ROLE_FILTER), top_k=10, threshold=0.3, **kw)

    async def engine_search_important(query):
        return await asyncio.gather(
            engine_search(query),
            engine.get_all(filters={**ROLE_FILTER, "is_important": True}, top_k=100))

    async def engine_update(i):
        memory_id = ids[i % len(ids)]
        await engine.get(memory_id)
        return await engine.update(memory_id, f"Person{i} moved to Town{i}",
                                   metadata={"source": USER, "target": AGENT, "role": "user"})

    async def engine_delete_by_query(query):
        found = await engine.search(query, filters=dict(ROLE_FILTER), top_k=1, threshold=0.95)
        for row in found["results"]:
            await engine.delete(row["id"])

    return [
        ("add",
         lambda i: manager.add(USER, AGENT, turns(f"Adder{i} works at Firm{i}")),
         lambda i: engine.add([{"role": "user", "content": f"Adder{i} works at Firm{i}"}],
                              user_id=USER, agent_id=AGENT,
                              metadata={"source": USER, "target": AGENT, "is_important": False,
                                        "mark_important_at": None, "role": "user"}),
         {"lib_after": lib_added, "eng_after": eng_added}),
        ("search",
         lambda i: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT),
         lambda i: engine_search(texts[i % len(texts)]), {}),
        ("search+important",
         lambda i: manager.search(texts[i % len(texts)], user_id=USER, agent_id=AGENT,
                                  include_important=True),
         lambda i: engine_search_important(texts[i % len(texts)]), {}),
        ("list",
         lambda i: manager.list_memories(user_id=USER, agent_id=AGENT),
         lambda i: engine.get_all(filters={"user_id": USER, "source": USER, "target": AGENT},
                                  top_k=100), {}),
        ("get/update one id",
         lambda i: manager.update(ids[i % len(ids)], f"Person{i} moved to Town{i}",
                                  user_id=USER, agent_id=AGENT, scopes=user_scope),
         engine_update, {}),
        ("delete one id",
         lambda memory_id: manager.delete([memory_id], user_id=USER, agent_id=AGENT,
                                          scopes=user_scope),
         lambda memory_id: engine.delete(memory_id), {"prepare": one_marked}),
        ("delete by query",
         lambda text: manager.delete_by_user_query(text, user_id=USER, agent_id=AGENT,
                                                   scopes=user_scope, threshold=0.95, top_k=1),
         engine_delete_by_query, {"prepare": one_marker_text}),
    ]


async def measure_size(size: int, args) -> list[tuple]:
    pair = await Pair("bench_ops_" + uuid.uuid4().hex[:8]).start()
    try:
        ids = seed(pair.collection, filler_texts(size - 2), important_every=10)
        rows = []
        for name, lib_call, eng_call, hooks in ops(pair, ids):
            if args.only and name not in args.only:
                continue
            # One untimed call each: first-use costs are not the operation's. A side that takes
            # longer than the cap is reported, not timed: its rounds would not end in minutes.
            lib, eng = await interleaved(lib_call, eng_call, rounds=2, calls=1, **hooks)
            if max(lib + eng) > args.cap:
                rows.append((name, size, max(lib), max(eng), float("inf"), float("inf")))
                continue
            calls = args.calls or CALLS.get(name, DEFAULT_CALLS)
            lib, eng = await interleaved(lib_call, eng_call, rounds=args.rounds,
                                         calls=calls, **hooks)
            rows.append((name, size, statistics.median(lib), statistics.median(eng),
                         *ratios(lib, eng)))
            print(f"  {name:18}{size:>7}  {rows[-1][2] * 1e3:8.2f} {rows[-1][3] * 1e3:8.2f}"
                  f"  {rows[-1][4]:6.2f} {rows[-1][5]:6.2f}", file=sys.stderr, flush=True)
        return rows
    finally:
        await pair.close()


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 10000])
    rounds_arg(parser, 7)
    parser.add_argument("--calls", type=int, default=None,
                        help="calls per side per round (default: 10 for reads, 8 for add, "
                             f"{DEFAULT_CALLS} for the rest)")
    parser.add_argument("--only", nargs="*", help="operation names to run")
    parser.add_argument("--cap", type=float, default=15.0,
                        help="seconds a first call may take before the row is not timed")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a median is over the goal")
    args = parser.parse_args()
    rows = []
    for size in args.sizes:
        rows += await measure_size(size, args)
    calls = args.calls or "2-10"
    print(f"manager vs engine, median call of a round; {args.rounds} interleaved rounds of {calls} "
          f"calls; ratio = library/engine (goal <= {GOAL:.2f})")
    print(f"{'operation':20}{'memories':>9}{'library ms':>12}{'engine ms':>11}{'min':>7}"
          f"{'median':>8}  goal")
    for name, size, lib, eng, low, med in rows:
        if med == float("inf"):
            print(f"{name:20}{size:>9}{lib * 1e3:>12.0f}{eng * 1e3:>11.0f}   not timed: one call "
                  f"took over {args.cap:.0f} s  OVER")
            continue
        print(f"{name:20}{size:>9}{lib * 1e3:>12.2f}{eng * 1e3:>11.2f}{low:>7.2f}{med:>8.2f}  "
              f"{verdict(med, GOAL)}")
    worst = max(r[5] for r in rows)
    return 1 if args.check and worst > GOAL else 0


if __name__ == "__main__":
    run(main)
