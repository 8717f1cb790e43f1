"""The maintenance jobs per memory against their baselines, interleaved rounds:

- retention: MemoryRetentionJob over the Elasticsearch maintenance scanner deleting expired
  memories, against the same deletes made directly (the stale ids read page by page and removed
  with bulk deletes of 100 that wait for the next refresh, as the job's deletes do: on a real node
  that wait, up to the index's 1 s refresh interval per batch, is most of both sides' time);
- deduplication: SemanticMemoryDedupeJob over an in-memory store whose similarity search is numpy
  over the stored vectors, against numpy grouping of the same vectors anchor by anchor with the
  same deletes; the store costs the same on both sides, so the ratio is the job's own cost;
- history pruning: the SQLite history retention pass against a bare batched DELETE of the same
  rows on an identical copy of the database.

Prints the per-memory time of each side (median) and the ratio job/baseline (min and median);
goal: at most 1.10. Retention needs the test services (scripts/bench starts them):

    .venv/bin/python bench/bench_maintenance.py [--memories 1000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import asyncio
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

import numpy as np
from _support import (AGENT, USER, Pair, es_client, filler_texts, ratios, rounds_arg, run, seed,
                      verdict)

GOAL = 1.10


# --- retention ---------------------------------------------------------------------------------

async def retention_rows(n: int, rounds: int):
    from elasticsearch import helpers
    from vorn_memory.memory_maintenance.retention import MemoryRetentionJob
    from vorn_memory.memory_maintenance.store.factory import (
        build_memory_maintenance_store_scanner_from_manager_config)

    pair = await Pair("bench_ret_" + uuid.uuid4().hex[:8]).start()
    es = es_client()
    index = pair.collection
    scanner = build_memory_maintenance_store_scanner_from_manager_config(pair.lib_config)
    seed(index, filler_texts(200, tag="fresh"))  # recent memories the pass reads and keeps

    async def library():
        result = await MemoryRetentionJob(scanner=scanner).run(retention_days=30)
        assert result.deleted_memories == n, result
        return n

    async def direct():
        cutoff = int((time.time() - 30 * 86400) * 1000)
        query = {"range": {"metadata.created_at": {"lt": cutoff, "format": "epoch_millis"}}}
        stale = []
        # Page by page: each page of stale ids is deleted before the next is read.
        while True:
            hits = await asyncio.to_thread(lambda: es.search(
                index=index, size=100, _source=False, query=query)["hits"]["hits"])
            if not hits:
                break
            stale += [h["_id"] for h in hits]
            batch = [{"_op_type": "delete", "_index": index, "_id": h["_id"]} for h in hits]
            # The same request the job's conditional delete sends: a bulk of at most 100 deletes
            # that returns once the next periodic refresh has made them visible.
            await asyncio.to_thread(helpers.bulk, es, batch, refresh="wait_for")
        assert len(stale) == n, len(stale)
        return n

    lib, base = [], []
    try:
        for r in range(rounds + 1):
            sides = [(lib, library), (base, direct)]
            for into, side in (sides if r % 2 == 0 else sides[::-1]):
                seed(index, filler_texts(n, tag=f"old{r}"), age_days=400)
                start = time.perf_counter()
                count = await side()
                if r:  # the first round warms both paths
                    into.append((time.perf_counter() - start) / count)
    finally:
        close = getattr(scanner, "close", None)
        if close:
            maybe = close()
            if asyncio.iscoroutine(maybe):
                await maybe
        await pair.close()
    return ("retention", n, "direct bulk deletes", lib, base)


# --- deduplication -----------------------------------------------------------------------------

class NumpyStore:
    """Scanner and memory client over rows in memory; search is numpy cosine similarity."""

    def __init__(self, rows, vectors):
        self.rows = {r.id: r for r in rows}
        self.vectors = vectors  # content -> unit vector
        self.order = [r.id for r in rows]
        self.matrix = np.array([vectors[r.content] for r in rows], dtype=np.float32)
        self.alive = np.ones(len(rows), dtype=bool)
        self.position = {mid: i for i, mid in enumerate(self.order)}
        self._view = []

    async def scan_page(self, *, page, page_size, lookback_since=None):
        if page == 1:
            self._view = [self.rows[m] for m in self.order if m in self.rows]
        return self._view[(page - 1) * page_size: page * page_size]

    def nearest(self, query, threshold, top_k):
        scores = self.matrix @ self.vectors[query]
        scores[~self.alive] = -1.0
        top = np.argsort(-scores)[:top_k]
        return [(self.order[i], float(scores[i])) for i in top if scores[i] >= threshold]

    async def search(self, **kw):
        return [self.rows[m].model_copy(update={"score": s})
                for m, s in self.nearest(kw["query"], kw.get("threshold") or 0.0, kw["top_k"])]

    async def update(self, **kw):
        row = self.rows.get(kw["memory_id"])
        if row is None:
            return None
        from vorn_core import Chunk

        new = Chunk(id=row.id, content=kw["new_content"] or row.content,
                    metadata={**row.metadata, **(kw.get("metadata") or {})})
        self.rows[row.id] = new
        return new

    async def delete(self, **kw):
        from vorn_core import Chunk

        gone = []
        for mid in kw["memory_ids"]:
            if self.rows.pop(mid, None) is not None:
                self.alive[self.position[mid]] = False
                gone.append(Chunk(id=mid, content=""))
        return gone


def dedupe_data(n: int):
    from doubles.em import embed_text
    from vorn_core import Chunk

    texts = filler_texts(n)
    # One memory in ten has a near-copy (case and spacing differ: the same words).
    texts = [t if i % 10 else t.upper() + " " for i, t in enumerate(texts)] + \
        [texts[i] for i in range(0, n, 10)]
    texts = texts[:n]
    vectors = {t: np.asarray(embed_text(t, 64), dtype=np.float32) for t in set(texts)}
    rows = []
    for i, text in enumerate(texts):
        stamp = f"2026-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}Z"
        rows.append(Chunk(id=f"m{i:06d}", content=text, metadata={
            "role": "user", "source": USER, "target": AGENT, "user_id": USER, "agent_id": AGENT,
            "hash": f"h{i}", "created_at": stamp, "updated_at": stamp, "is_important": False}))
    return rows, vectors


SYSTEM_KEYS = frozenset({
    "data", "event", "role", "hash", "user_id", "agent_id", "run_id", "actor_id", "source",
    "target", "is_important", "mark_important_at", "created_at", "updated_at", "retrieved_at",
    "text_lemmatized", "attributed_to"})


def custom_metadata(meta):
    return {k: v for k, v in meta.items() if k not in SYSTEM_KEYS and not k.startswith("kg_")}


def merged_text(texts):
    """The distinct parts of the texts (case and blanks aside) joined by "; ", first text first."""
    parts, seen = [], set()
    for text in texts:
        for part in text.split("; "):
            part = part.strip()
            if part and part.casefold() not in seen:
                seen.add(part.casefold())
                parts.append(part)
    return "; ".join(parts)


async def dedupe_rows(n: int, rounds: int):
    from vorn_memory.dedupe.semantic.job import SemanticMemoryDedupeJob

    rows, vectors = dedupe_data(n)
    threshold, top_k = 0.85, 100

    async def library():
        store = NumpyStore(rows, vectors)
        job = SemanticMemoryDedupeJob(memory_client=store, scanner=store,
                                      mutation_coordinator=None)
        start = time.perf_counter()
        result = await job.run(similarity_threshold=threshold, max_candidates_per_anchor=top_k,
                               lookback_days=0)
        seconds = time.perf_counter() - start
        assert result.merged_groups > 0, result
        return seconds, result.merged_groups

    async def grouping():
        store = NumpyStore(rows, vectors)
        start = time.perf_counter()
        grouped, groups = set(), 0
        page = 1
        while batch := await store.scan_page(page=page, page_size=100):
            for row in batch:
                if row.id in grouped or row.id not in store.rows:
                    continue
                meta = row.metadata
                # What every correct pass does besides grouping: it works inside the anchor's
                # partition (one user's memory is never merged into another's), leaves rows whose
                # own metadata differ apart, never deletes an important row, and keeps the texts
                # of the rows it deletes in the one it keeps.
                scope = {"USER" if meta["role"] == "user" else "ASSISTANT"}
                where = {"user_id": meta["user_id"], "agent_id": meta["agent_id"], "scopes": scope,
                         "metadata": {"source": meta["source"], "target": meta["target"]}}
                own = custom_metadata(meta)
                hits = await store.search(query=row.content, threshold=threshold, top_k=top_k,
                                          **where)
                members = [hit.id for hit in hits if hit.id not in grouped
                           and custom_metadata(hit.metadata) == own]
                grouped.update(members)
                if len(members) > 1:
                    important = [m for m in members
                                 if store.rows[m].metadata.get("is_important") is True]
                    if len(important) > 1:
                        continue
                    groups += 1
                    keep = important[0] if important else max(
                        members, key=lambda m: store.rows[m].metadata["updated_at"])
                    merged = merged_text([store.rows[keep].content] +
                                         [store.rows[m].content for m in members if m != keep])
                    if merged != store.rows[keep].content:
                        await store.update(memory_id=keep, new_content=merged, **where)
                    await store.delete(memory_ids=[m for m in members if m != keep], **where)
            page += 1
        return time.perf_counter() - start, groups

    lib, base = [], []
    for r in range(rounds + 1):
        sides = [(lib, library), (base, grouping)]
        for into, side in (sides if r % 2 == 0 else sides[::-1]):
            seconds, _ = await side()
            if r:
                into.append(seconds / n)
    return ("deduplication", n, "numpy grouping", lib, base)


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


async def history_rows(n: int, rounds: int):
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
    for r in range(rounds + 1):
        sides = [(lib, library), (base, bare)]
        for into, side in (sides if r % 2 == 0 else sides[::-1]):
            path = folder / f"round{r}_{side.__name__}.db"
            shutil.copyfile(template, path)
            start = time.perf_counter()
            count = await side(path)
            if r:
                into.append((time.perf_counter() - start) / count)
    shutil.rmtree(folder, ignore_errors=True)
    return ("history pruning", n, "bare batched DELETE", lib, base)


async def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, default=1000)
    parser.add_argument("--history-rows", type=int, default=20000)
    rounds_arg(parser, 5)
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when a median is over the goal")
    args = parser.parse_args()
    rows = []
    for make, n in ((retention_rows, args.memories), (dedupe_rows, args.memories),
                    (history_rows, args.history_rows)):
        rows.append(await make(n, args.rounds))
        print(f"  {rows[-1][0]} done", file=sys.stderr, flush=True)
    print(f"maintenance jobs per memory, {args.rounds} interleaved rounds; ratio = job/baseline "
          f"(goal <= {GOAL:.2f})")
    print(f"{'job':17}{'rows':>7}{'job us':>10}{'base us':>10}{'min':>7}{'median':>8}  "
          f"{'goal':6}baseline")
    worst = 0.0
    for name, n, baseline, lib, base in rows:
        low, med = ratios(lib, base)
        worst = max(worst, med)
        print(f"{name:17}{n:>7}{statistics.median(lib) * 1e6:>10.1f}"
              f"{statistics.median(base) * 1e6:>10.1f}{low:>7.2f}{med:>8.2f}  "
              f"{verdict(med, GOAL):6}{baseline}")
    return 1 if args.check and worst > GOAL else 0


if __name__ == "__main__":
    run(main)
