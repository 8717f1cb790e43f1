"""An in-memory memory store for the deduplication tests: a scanner, a memory client and a
mutation coordinator over the same rows."""

from vorn_core import Chunk

from vorn_memory.enums import MemoryScope


def stored(mid, content, *, role="user", source="u1", target="a1", **meta):
    metadata = {"role": role, "source": source, "target": target, "hash": f"h-{mid}"}
    metadata.update(meta)
    return Chunk(id=mid, content=content, metadata=metadata)


def _partition_of(row):
    m = row.metadata
    return (m.get("role"), m.get("source"), m.get("target"))


class Store:
    """Rows by id. Similar rows are those whose texts share a label in `labels` (text -> label);
    a text without a label is similar to nothing but itself."""

    def __init__(self, rows, *, labels=None, score=0.9, refuse_delete=(), fail_update=False):
        self.rows = {r.id: r for r in rows}
        self.labels = dict(labels or {})
        self.score = score
        self.refuse_delete = set(refuse_delete)
        self.fail_update = fail_update
        self.calls = []
        self._view = []

    # --- scanner contract ---------------------------------------------------------------------
    async def scan_page(self, *, page, page_size, lookback_since=None):
        self.calls.append(("scan", page, page_size, lookback_since))
        if page == 1:
            # A fixed view in partition order, as a point-in-time scan gives.
            self._view = sorted(self.rows.values(), key=lambda r: (str(_partition_of(r)), r.id))
        return list(self._view[(page - 1) * page_size : page * page_size])

    # --- memory client ------------------------------------------------------------------------
    def _in_partition(self, row, scopes, metadata):
        (scope,) = scopes
        role = "user" if scope == MemoryScope.USER else "assistant"
        return (
            row.metadata.get("role") == role
            and row.metadata.get("source") == metadata["source"]
            and row.metadata.get("target") == metadata["target"]
        )

    async def search(self, **kw):
        self.calls.append(("search", kw))
        label = self.labels.get(kw["query"], object())
        hits = [
            r.model_copy(update={"score": self.score})
            for r in sorted(self.rows.values(), key=lambda r: r.id)
            if self._in_partition(r, kw["scopes"], kw["metadata"])
            and (r.content == kw["query"] or self.labels.get(r.content) == label)
        ]
        return hits[: kw["top_k"]]

    async def update(self, **kw):
        self.calls.append(("update", kw))
        row = self.rows.get(kw["memory_id"])
        if self.fail_update or row is None:
            return None
        metadata = dict(row.metadata)
        metadata.update(kw["metadata"] or {})
        metadata["updated_at"] = "2030-01-01T00:00:00Z"
        new = Chunk(id=row.id, content=kw["new_content"], metadata=metadata)
        self.rows[row.id] = new
        # The client answers with a trimmed metadata view, as result shaping does.
        return Chunk(id=row.id, content=new.content, metadata={"updated_at": "2030-01-01T00:00:00Z"})

    async def delete(self, **kw):
        self.calls.append(("delete", kw))
        out = []
        for mid in kw["memory_ids"]:
            if mid in self.refuse_delete or mid not in self.rows:
                continue
            self.rows.pop(mid)
            out.append(Chunk(id=mid, content=""))
        return out

    def ops(self, kind):
        return [kw for k, kw, *_ in self.calls if k == kind]


class Coordinator:
    def __init__(self):
        self.calls = []

    async def synchronize_maintenance_mutations(self, *, updated_memories, deleted_memories):
        self.calls.append((list(updated_memories), list(deleted_memories)))


class Lease:
    """Answers True until `lose_at` calls have been made (1-based), then `lost_answer`."""

    def __init__(self, lose_at=None, lost_answer=False):
        self.calls = 0
        self.lose_at = lose_at
        self.lost_answer = lost_answer

    async def __call__(self):
        self.calls += 1
        if self.lose_at is not None and self.calls >= self.lose_at:
            return self.lost_answer
        return True
