"""The maintenance jobs per memory against their floors, interleaved rounds, on the real node:

- retention: MemoryRetentionJob over the Elasticsearch maintenance scanner deleting expired
  memories beside recent ones it keeps (--kept; rows changed or retrieved since its cutoff stay
  on the node, every row it reads is judged from the values its scan page asked for and deleted
  under the version that page read, one refresh before the run reports; no mirror of the
  deletions, so rows are not read whole), against a bare pass over the same rows: a point-in-time
  walk of the expired ids, bulk deletes of 1,000 without a refresh wait, one refresh at the end.
  Goal: 1.50;
- deduplication: SemanticMemoryDedupeJob over the Elasticsearch store of a MemoryManager, against
  its floor: every row with its stored vector, one direct kNN request per anchor not yet grouped
  (k=100, filtered by its partition, the node dropping candidates below the threshold less
  0.05) and one bulk delete of the copies found. The data is one partition; with
  --copies-every N one memory in N is a near-copy (the same words, other case and spacing) of
  another, older than it (--rewrite: newer, so each merge also rewrites the copy it keeps),
  which the job merges through the memory client (the merges' writes shown by one
  refresh before the partition is reported) and the floor deletes in bulk. Goal: 1.50;
- history pruning: the SQLite history retention pass against a bare batched DELETE of the same
  rows on an identical copy of the database. Goal: 1.10.

Prints the per-memory time of each side (median) and the ratio job/baseline: min, median and the
interval its verdict rests on (_support.Decision); a row whose interval straddles its goal runs
more rounds, up to --max-rounds, and is reported undecided if it still does. Needs the test
services (scripts/bench starts them):

    .venv/bin/python bench/bench_maintenance.py [--memories 1000 10000] [--rounds 5] [--max-rounds 15]
        [--jobs retention deduplication history] [--copies-every 10] [--rewrite]
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import types
import uuid
from pathlib import Path

from _support import (Decision, Pair, es_client, filler_texts, max_rounds, ratio_values,
                      rounds_arg, run, seed, undecided_note, until_decided)

GOAL = 1.10


# --- retention ---------------------------------------------------------------------------------

async def decided(one_round, lib, base, goal: float, rounds: int, most: int):
    """The row's Decision: round 0 warms both paths, the rounds after it are the row's, more of
    them while the ratio is undecided."""
    decision, = await until_decided(one_round, lambda: [Decision(ratio_values(lib, base), goal)],
                                    rounds=rounds + 1, max_rounds=most + 1)
    return decision


async def retention_rows(n: int, rounds: int, most: int, kept: int = 200):
    from elasticsearch import helpers
    from vorn_memory.memory_maintenance.retention import MemoryRetentionJob
    from vorn_memory.memory_maintenance.store.factory import (
        build_memory_maintenance_store_scanner_from_manager_config)

    pair = await Pair("bench_ret_" + uuid.uuid4().hex[:8]).start()
    es = es_client()
    index = pair.collection
    scanner = build_memory_maintenance_store_scanner_from_manager_config(pair.lib_config)
    seed(index, filler_texts(kept, tag="fresh"))  # recent memories the pass keeps

    async def library():
        result = await MemoryRetentionJob(scanner=scanner).run(retention_days=30)
        assert result.deleted_memories == n, result
        return n

    async def direct():
        def work():
            cutoff = int((time.time() - 30 * 86400) * 1000)
            query = {"range": {"metadata.created_at": {"lt": cutoff, "format": "epoch_millis"}}}
            pit = es.open_point_in_time(index=index, keep_alive="1m")["id"]
            stale, after = [], None
            try:
                # The bare pass: a point-in-time walk of the expired ids, bulk deletes of 1,000
                # without a refresh wait, one refresh at the end.
                while True:
                    page = es.search(pit={"id": pit, "keep_alive": "1m"}, size=1000,
                                     _source=False, query=query, sort=["_shard_doc"],
                                     search_after=after)
                    hits = page["hits"]["hits"]
                    if not hits:
                        break
                    pit, after = page.get("pit_id", pit), hits[-1]["sort"]
                    stale += [h["_id"] for h in hits]
                    helpers.bulk(es, [{"_op_type": "delete", "_index": index, "_id": h["_id"]}
                                      for h in hits], refresh=False)
            finally:
                es.close_point_in_time(id=pit)
            es.indices.refresh(index=index)
            return stale

        stale = await asyncio.to_thread(work)
        assert len(stale) == n, len(stale)
        return n

    lib, base = [], []
    try:
        async def one_round(r):
            sides = [(lib, library), (base, direct)]
            for into, side in (sides if r % 2 == 0 else sides[::-1]):
                seed(index, filler_texts(n, tag=f"old{r}"), age_days=400)
                start = time.perf_counter()
                count = await side()
                if r:  # the first round warms both paths
                    into.append((time.perf_counter() - start) / count)

        decision = await decided(one_round, lib, base, GOALS["retention"], rounds, most)
    finally:
        close = getattr(scanner, "close", None)
        if close:
            maybe = close()
            if asyncio.iscoroutine(maybe):
                await maybe
        await pair.close()
    return ("retention", n, f"bare pass, {kept:,} recent memories kept", lib, base, decision)


# --- deduplication -----------------------------------------------------------------------------

# A cosine similarity, as the job compares it. The node's kNN score on a cosine index is
# (1 + cosine) / 2, which the floor converts. The index keeps its vectors int8-quantised; both
# sides ask the node to rescore the candidates from the stored vectors, so a copy (an equal
# vector) scores 1 and two memories that are not copies far below.
DEDUPE_THRESHOLD = 0.85
# The faster floor has the node drop candidates below the threshold (less a margin for the
# quantised copies the node may compare), so only near-copies come back, not 100 hits.
FLOOR_MARGIN = 0.05


def dedupe_texts(n: int, every: int, rewrite: bool = False) -> list[str]:
    """n memories in the order they came, one in `every` a near-copy (case and spacing differ:
    the same words) of another. The newest of a group is the one the job keeps: the copies come
    first, so the memory kept already holds every other's words and a merge only deletes; with
    `rewrite` they come last, so the copy is kept and, its text being another once its trailing
    blank is stripped, each merge also rewrites it."""
    copies = n // every if every else 0
    # Twelve words of their own: the 64-dimension hashing embedder then puts no two of 10,000
    # memories that are not copies above a cosine of 0.74 (with four, some collide at 1.0).
    base = [f"Note{i} says " + " ".join(f"token{i}{c}" for c in "abcdefghijkl")
            for i in range(n - copies)]
    near = [base[i * (every - 1)].upper() + " " for i in range(copies)]
    return base + near if rewrite else near + base


def clear(es, index: str) -> None:
    """Removes every document of the index (the node has no delete-by-query)."""
    from elasticsearch import helpers

    es.indices.refresh(index=index)
    ids = [h["_id"] for h in helpers.scan(es, index=index, _source=False)]
    for start in range(0, len(ids), 2000):
        helpers.bulk(es, [{"_op_type": "delete", "_index": index, "_id": i}
                          for i in ids[start:start + 2000]], refresh=False)
    es.indices.refresh(index=index)


async def dedupe_rows(n: int, rounds: int, most: int, every: int = 10, rewrite: bool = False):
    from elasticsearch import helpers
    from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob
    from vorn_memory.memory_maintenance.store.factory import (
        build_memory_maintenance_store_scanner_from_manager_config)

    pair = await Pair("bench_dd_" + uuid.uuid4().hex[:8]).start()
    es = es_client()
    index = pair.collection
    scanner = build_memory_maintenance_store_scanner_from_manager_config(pair.lib_config)
    texts = dedupe_texts(n, every, rewrite)
    copies = n // every if every else 0

    async def library():
        job = SemanticMemoryDedupeJob(memory_client=pair.manager._client, scanner=scanner)
        result = await job.run(similarity_threshold=DEDUPE_THRESHOLD,
                               max_candidates_per_anchor=100, max_target_memories=2 * n,
                               lookback_days=0)
        assert result.merged_groups == copies, result
        return n

    async def floor():
        def work():
            # The floor: every row with its stored vector (a point-in-time walk), then one kNN
            # request per anchor not yet grouped, filtered by its partition; the copies found
            # are deleted in bulk with one refresh at the end.
            rows = [(h["_id"], h["_source"]["vector"], h["_source"]["metadata"])
                    for h in helpers.scan(es, index=index, size=1000, _source_includes=[
                        "vector", "metadata.role", "metadata.source", "metadata.target"])]
            grouped, doomed = set(), []
            for memory_id, vector, meta in rows:
                if memory_id in grouped:
                    continue
                grouped.add(memory_id)
                partition = [{"term": {f"metadata.{k}": meta[k]}}
                             for k in ("role", "source", "target")]
                hits = es.search(index=index, knn={
                    "field": "vector", "query_vector": vector, "k": 100, "num_candidates": 200,
                    "rescore_vector": {"oversample": 2.0},
                    "similarity": DEDUPE_THRESHOLD - FLOOR_MARGIN,
                    "filter": {"bool": {"filter": partition}}}, size=100,
                    source_includes=["metadata"])["hits"]["hits"]
                found = [h["_id"] for h in hits
                         if 2 * h["_score"] - 1 >= DEDUPE_THRESHOLD and h["_id"] not in grouped]
                grouped.update(found)
                doomed += found
            helpers.bulk(es, [{"_op_type": "delete", "_index": index, "_id": i}
                              for i in doomed], refresh=False)
            es.indices.refresh(index=index)
            return len(doomed)

        deleted = await asyncio.to_thread(work)
        assert deleted == copies, deleted
        return n

    lib, base = [], []
    try:
        async def one_round(r):
            sides = [(lib, library), (base, floor)]
            for into, side in (sides if r % 2 == 0 else sides[::-1]):
                clear(es, index)
                seed(index, texts)
                start = time.perf_counter()
                count = await side()
                if r:  # the first round warms both paths
                    into.append((time.perf_counter() - start) / count)

        decision = await decided(one_round, lib, base, GOALS["deduplication"], rounds, most)
    finally:
        await scanner.close()
        await pair.close()
    kind = f"kNN floor, 1 in {every} copies" if every else "kNN floor, no copies"
    return ("deduplication", n, kind + (", each kept one rewritten" if rewrite else ""), lib,
            base, decision)


# --- SQLite history pruning ----------------------------------------------------------------------

def history_template(folder: Path, n: int) -> Path:
    from mem0.memory.storage import SQLiteManager

    path = folder / "template.db"
    SQLiteManager(str(path)).close()
    with sqlite3.connect(path) as db:
        db.executemany(
            "INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at, "
            "updated_at, is_deleted, actor_id, role) VALUES (?, ?, NULL, ?, 'ADD', ?, ?, 0, "
            "NULL, 'user')",
            [(str(uuid.uuid4()), str(uuid.uuid4()), f"memory {i}", "2020-01-01T00:00:00+00:00",
              "2020-01-01T00:00:00+00:00") for i in range(n)])
    return path


def engine_client_on(path: Path):
    """The attributes the history pass reads from an in-process engine client."""
    db = types.SimpleNamespace(connection=sqlite3.connect(path, check_same_thread=False),
                               _lock=threading.Lock(), db_path=str(path))
    return types.SimpleNamespace(client=types.SimpleNamespace(db=db))


async def history_rows(n: int, rounds: int, most: int):
    from vorn_memory.memory_maintenance.sqlite_history import run_mem0_sqlite_history_retention

    folder = Path(tempfile.mkdtemp(prefix="vorn_bench_hist_"))
    template = history_template(folder, n)
    # A first pass starts tracking the rows; then they are made to look long observed.
    first = await run_mem0_sqlite_history_retention(engine_client_on(template), retention_days=30)
    assert first.deleted_history_rows == 0, first
    with sqlite3.connect(template) as db:
        db.execute("UPDATE vorn_memory_history_lifecycle SET recorded_at = "
                   "'2000-01-01T00:00:00.000000Z'")

    async def library(path):
        client = engine_client_on(path)
        result = await run_mem0_sqlite_history_retention(client, retention_days=30)
        client.client.db.connection.close()
        assert result.deleted_history_rows == n, result
        return n

    async def bare(path):
        def work():
            deleted = 0
            with sqlite3.connect(path) as db:
                while True:
                    cur = db.execute(
                        "DELETE FROM history WHERE id IN (SELECT history_id FROM "
                        "vorn_memory_history_lifecycle WHERE recorded_at < ? LIMIT 500)",
                        ("2026-01-01T00:00:00.000000Z",))
                    db.commit()
                    if cur.rowcount <= 0:
                        return deleted
                    deleted += cur.rowcount

        deleted = await asyncio.to_thread(work)
        assert deleted == n, deleted
        return n

    lib, base = [], []

    async def one_round(r):
        sides = [(lib, library), (base, bare)]
        for into, side in (sides if r % 2 == 0 else sides[::-1]):
            path = folder / f"round{r}_{side.__name__}.db"
            shutil.copyfile(template, path)
            start = time.perf_counter()
            count = await side(path)
            if r:
                into.append((time.perf_counter() - start) / count)

    decision = await decided(one_round, lib, base, GOALS["history pruning"], rounds, most)
    shutil.rmtree(folder, ignore_errors=True)
    return ("history pruning", n, "bare batched DELETE", lib, base, decision)


# Each job's goal against its baseline: the store-bound jobs against a bare pass over the same
# rows, history pruning against a bare DELETE.
GOALS = {"retention": 1.5, "deduplication": 1.5, "history pruning": GOAL}


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--history-rows", type=int, default=20000)
    parser.add_argument("--kept", type=int, nargs="+", default=[200, 20000],
                        help="retention: recent memories beside the expired ones")
    parser.add_argument("--copies-every", type=int, default=10,
                        help="deduplication data: one memory in this many is a near-copy")
    parser.add_argument("--rewrite", action="store_true",
                        help="deduplication data: the copies come last, so each merge also "
                             "rewrites the memory it keeps")
    parser.add_argument("--jobs", nargs="+", default=["retention", "deduplication", "history"],
                        choices=["retention", "deduplication", "history"])
    rounds_arg(parser, 5)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every row is decided within its goal")
    args = parser.parse_args()
    plan = [(functools.partial(retention_rows, kept=kept), n) for n in args.memories
            for kept in args.kept if "retention" in args.jobs]
    plan += [(functools.partial(dedupe_rows, every=args.copies_every, rewrite=args.rewrite), n)
             for n in args.memories if "deduplication" in args.jobs]
    if "history" in args.jobs:
        plan.append((history_rows, args.history_rows))
    rows = []
    for make, n in plan:
        rows.append(await make(n, args.rounds, max_rounds(args)))
        print(f"  {rows[-1][0]} {n} done", file=sys.stderr, flush=True)
    print(f"maintenance jobs per memory, {args.rounds} to {max_rounds(args)} interleaved rounds; "
          f"ratio = job/baseline: min, median [interval] verdict (rounds)")
    print(f"{'job':17}{'rows':>7}{'job us':>10}{'base us':>10}{'goal':>6}  {'ratio':40}baseline")
    failed, undecided = False, []
    for name, n, baseline, lib, base, decision in rows:
        failed |= decision.verdict != "ok"
        if not decision.decided:
            undecided.append(f"{name} {n} ({baseline}: {decision.spread()})")
        print(f"{name:17}{n:>7}{statistics.median(lib) * 1e6:>10.1f}"
              f"{statistics.median(base) * 1e6:>10.1f}{GOALS[name]:>6.2f}  "
              f"{decision.cell():40}{baseline}")
    print(undecided_note(undecided))
    return 1 if args.check and failed else 0


if __name__ == "__main__":
    run(main)
