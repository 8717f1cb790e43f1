"""Listing 20,000 memories of one user to the end, page by page through MemoryManager, against a
bare point-in-time walk of the same rows with the same page size.

The walk is what any client of the node would write: one point in time, the rows in the
listing's order (last updated, then last created), each request after the sort values of the
last row before it, the rows' metadata only, the point in time closed at the end. The library's
pages are independent calls (page 1, 2, ... of `list_memories`); each goes on from where the
previous page of the same listing ended. The stock engine has no pages (its
listing asks for up to `top_k` rows in one request, at most the node's 10,000-row window), so
there is no stock column.

Each page size is timed twice: on a quiet index, and while another user of the same manager adds
memories one after another (both sides under the same writer; the walk runs in a worker thread so
the writer's calls go on beside it). Goal: the library at most 1.5 times the walk, pages of 100
and 1,000, quiet and written to, rounds added while a row's interval straddles it (see
_support.Decision). Needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_listing.py [--memories 20000] [--pages 100 1000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
import uuid

from _support import (AGENT, USER, Decision, Pair, es_client, filler_texts, max_rounds,
                      ratio_values, rounds_arg, run, seed, turns, undecided_note, until_decided)

GOAL = 1.5
WRITER = "bench-other-user"


def walk(index: str, page_size: int) -> int:
    es = es_client()
    pit = es.open_point_in_time(index=index, keep_alive="1m")["id"]
    query = {"bool": {"filter": [{"term": {"metadata.user_id": USER}},
                                 {"term": {"metadata.agent_id": AGENT}}]}}
    # The listing's own order: last updated first, then last created.
    sort = [{f"metadata.{field}": {"order": "desc", "missing": "_last"}}
            for field in ("updated_at", "created_at")] + [{"_shard_doc": "asc"}]
    rows, after = 0, None
    try:
        while True:
            body = {"query": query, "size": page_size, "sort": sort, "_source": ["metadata"],
                    "pit": {"id": pit, "keep_alive": "1m"}, "track_total_hits": False}
            if after is not None:
                body["search_after"] = after
            answer = es.search(body=body)
            pit = answer.get("pit_id", pit)
            hits = answer["hits"]["hits"]
            rows += len(hits)
            if len(hits) < page_size:
                return rows
            after = hits[-1]["sort"]
    finally:
        es.close_point_in_time(id=pit)


async def pages(manager, page_size: int) -> int:
    rows, page = 0, 1
    while True:
        got = await manager.list_memories(user_id=USER, agent_id=AGENT, page=page,
                                          page_size=page_size)
        rows += len(got)
        if len(got) < page_size:
            return rows
        page += 1


async def writing(manager, stop: asyncio.Event) -> int:
    """Another user's adds, one after another, until `stop`."""
    n = 0
    while not stop.is_set():
        await manager.add(WRITER, AGENT, turns(f"Writer{n} drinks tea at Cafe{n}"), infer=False)
        n += 1
    return n


async def timed_side(side, manager, collection, size, writes):
    """One listing to the end (the library's pages or the walk), with the writer beside it when
    `writes`; the seconds it took, the rows and the writer's adds."""
    stop = asyncio.Event()
    writer = asyncio.create_task(writing(manager, stop)) if writes else None
    try:
        if writer is not None:
            await asyncio.sleep(0.05)  # the writer's first add is under way
        start = time.perf_counter()
        if side == 0:
            got = await pages(manager, size)
        else:
            got = await asyncio.to_thread(walk, collection, size)
        took = time.perf_counter() - start
    finally:
        stop.set()
        adds = await writer if writer is not None else 0
    return took, got, adds


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, default=20000)
    parser.add_argument("--pages", type=int, nargs="+", default=[100, 1000])
    rounds_arg(parser, 5)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a median is over the goal")
    args = parser.parse_args()

    pair = await Pair("bench_list_" + uuid.uuid4().hex[:8]).start()
    rows = []
    try:
        seed(pair.collection, filler_texts(args.memories))
        want = walk(pair.collection, 1000)  # the seeded rows and the warm-up memories
        if want < args.memories:
            raise RuntimeError(f"the walk found {want} of {args.memories} memories")
        for size in args.pages:
            for writes in (False, True):
                lib, bare, added_beside = [], [], [0]

                async def one_round(r, size=size, writes=writes, lib=lib, bare=bare,
                                    added_beside=added_beside):
                    for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                        took, got, added = await timed_side(side, pair.manager, pair.collection,
                                                            size, writes)
                        (lib if side == 0 else bare).append(took)
                        added_beside[0] += added
                        if got != want:
                            raise RuntimeError(f"listed {got} of {want} memories")

                decision, = await until_decided(
                    one_round, lambda lib=lib, bare=bare: [Decision(ratio_values(lib, bare), GOAL)],
                    rounds=args.rounds, max_rounds=max_rounds(args))
                adds = added_beside[0]
                rows.append((size, "another user adds" if writes else "quiet",
                             statistics.median(lib), statistics.median(bare), decision,
                             os.getloadavg()[0]))
                if writes and adds == 0:
                    raise RuntimeError("the other user's writer added nothing")
                print(f"  pages of {size}, {rows[-1][1]}: library {rows[-1][2]:.2f} s, "
                      f"walk {rows[-1][3]:.2f} s ({adds} adds beside)", file=sys.stderr,
                      flush=True)
    finally:
        await pair.close()

    print(f"listing {args.memories} memories of one user to the end, page by page / a bare "
          f"point-in-time walk, medians over interleaved rounds (goal <= {GOAL}; cells: min, "
          f"median [interval] verdict (rounds))")
    # The machine may be shared: the load average (1 minute) at the end of each row's rounds.
    print(f"{'page size':>10}  {'index':<18}{'library s':>10}{'walk s':>9}{'load':>7}  ratio")
    failed, undecided = False, []
    for size, mode, lib, bare, decision, load in rows:
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"pages of {size}, {mode} ({decision.spread()})")
        print(f"{size:>10}  {mode:<18}{lib:>10.2f}{bare:>9.2f}{load:>7.1f}  {decision.cell()}")
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
