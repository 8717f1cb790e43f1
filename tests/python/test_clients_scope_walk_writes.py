"""The library's own walks of a scope over a self-hosted server while other writers add and
delete memories of it between the walk's reads: each memory there for the whole walk is reached
exactly once, and nothing outside the scope; on a server that pages and on one that answers every
row whatever the page."""

from __future__ import annotations

import pytest

from doubles.selfhosted_server import SelfHostedServer
from vorn_memory.clients.mem0 import Mem0Client
from vorn_memory.enums import MemoryScope

pytestmark = pytest.mark.asyncio

COUNT = 350  # four of the walk's pages
SCOPE = {"source": "u1", "target": "a1"}


class WritesBetweenReads(SelfHostedServer):
    """After each of the first three listings, another writer adds memories of the scope that sort
    before every other (older, and first in the store's order) and deletes memories of it: more of
    those the walk has reached (first in the server's order) than it added, and some it has not.
    A walk that counts places from the start then meets some memories twice or passes over some."""

    def __post_init__(self) -> None:
        super().__post_init__()
        self.ahead: list[str] = []
        self.added: list[str] = []
        self.deleted: list[str] = []
        self.round = 0

    def order(self) -> list[str]:
        rows = self._rows()
        key = (lambda m: (m["created_at"], m["id"])) if self.honor_paging else (lambda m: m["id"])
        return [m["id"] for m in sorted(rows, key=key)]

    def _list(self, body, query):
        answer = super()._list(body, query)
        if self.round < 3 and self.ahead:
            self.round += 1
            for i in range(3):
                self.added.append(self.seed(
                    f"new {self.round}.{i}", user_id="u1", agent_id="a1", metadata=SCOPE,
                    memory_id=f"0000-{self.round}-{i}",
                    created_at=f"2000-01-0{self.round}T00:00:0{i}+00:00"))
            behind = [i for i in self.order() if i in self.original and i not in self.ahead][:10]
            gone = behind + [self.ahead.pop(), self.ahead.pop(0)]
            with self._lock:
                for memory_id in gone:
                    del self.memories[memory_id]
            self.deleted += gone
        return answer


@pytest.fixture(params=["paging", "every row"])
def walked(request):
    server = WritesBetweenReads(honor_paging=request.param == "paging", list_limit=None)
    with server:
        ids = [server.seed(f"m{i}", user_id="u1", agent_id="a1", metadata=SCOPE,
                           created_at=f"2024-01-01T00:{i // 60:02d}:{i % 60:02d}+00:00")
               for i in range(COUNT)]
        other = [server.seed(f"other {i}", user_id="u2", agent_id="a1",
                             metadata={"source": "u2", "target": "a1"}) for i in range(5)]
        server.original = set(ids)
        # The walk reaches these last in either order.
        server.ahead = [i for i in server.order() if i in server.original][-COUNT // 4:]
        yield Mem0Client(api_key=server.api_key, host=server.url), server, ids, other


def assert_each_once(reached, ids, server):
    assert len(reached) == len(set(reached)), "a memory was reached twice"
    assert server.round == 3, "the writes did not come between the reads"
    there_throughout = set(ids) - set(server.deleted)
    missed = there_throughout - set(reached)
    assert not missed, f"{len(missed)} memories there for the whole walk were missed"
    assert set(reached) <= set(ids) | set(server.added), "a memory outside the scope was reached"


async def test_the_scope_walk_reaches_each_memory_once(walked):
    client, server, ids, other = walked
    await client._ensure_initialized()
    records = await client._get_all_memories_in_scope("u1", "a1", {MemoryScope.USER})
    assert_each_once([r["memory_id"] for r in records], ids, server)


async def test_a_scope_delete_by_condition_removes_each_memory_once(walked):
    client, server, ids, other = walked
    deleted = await client.delete(user_id="u1", agent_id="a1", scopes={MemoryScope.USER},
                                  metadata={"target": "a1"})
    assert_each_once([c.id for c in deleted if c.id not in server.deleted], ids, server)
    left = set(server.memories)
    assert not (set(ids) & left), "a memory of the scope was left"
    assert set(other) <= left, "another user's memory was deleted"


async def test_the_graphs_walk_of_pages_reaches_each_memory_once(walked):
    from types import SimpleNamespace

    from vorn_memory.knowledge.orchestration import MemoryKnowledgeOrchestrator

    client, server, ids, other = walked
    owner = SimpleNamespace(_memory_client=client)
    snapshots = await MemoryKnowledgeOrchestrator._resolve_delete_snapshots_from_list(
        owner, memory_ids=None, user_id="u1", agent_id="a1", scopes={MemoryScope.USER},
        metadata=None)
    assert_each_once([s.memory_id for s in snapshots], ids, server)
