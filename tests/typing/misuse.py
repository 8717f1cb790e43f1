"""Deliberate misuse: mypy --strict must reject each marked line with the code it names."""

from __future__ import annotations

from vorn_memory import MemoryManager


async def misuse(manager: MemoryManager) -> None:
    await manager.search(qeury="where")  # expect: call-arg
    await manager.add("alice", "agent", messages="I live in Lisbon.")  # expect: arg-type
    await manager.delete(memory_ids="m-1")  # expect: arg-type
    count: int = await manager.list_memories(user_id="alice")  # expect: assignment
    MemoryManager("key")  # expect: call-arg
