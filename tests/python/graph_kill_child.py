"""A process that writes a burst of adds, updates and deletes with a graph, until it is killed.

Run as: python graph_kill_child.py ES_URL NEO4J_URI NEO4J_USER NEO4J_PASSWORD COLLECTION HISTORY
OWNER WRITES (for three users named after OWNER, in turn). It says "ready" once its first memory is written, then one line per write."""

from __future__ import annotations

import asyncio
import sys

from doubles.lm import ScriptedLMInvoker
from integration_support import extract_graph, graph_section, public_config, user_turns
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings


def config_of(es_url, neo4j_auth, collection, history):
    return public_config(es_url, history, collection=collection, knowledge_graph=graph_section(
        neo4j_auth, ScriptedLMInvoker(default=extract_graph)))


def users_of(owner):
    """The three users one child writes for, in turn."""
    return [f"{owner}-{k}" for k in range(3)]


async def burst(manager, owner, writes):
    kept = {user: [] for user in users_of(owner)}
    for i in range(writes):
        user = users_of(owner)[i % 3]
        mine = kept[user]
        if i % 4 == 3 and mine:
            gone = mine.pop(0)
            await manager.delete(memory_ids=[gone], user_id=user, agent_id="agent")
        elif i % 4 == 2 and mine:
            await manager.update(mine[-1], new_content=f"Person{i} works at Globex{i}",
                                 user_id=user, agent_id="agent")
        else:
            (row,) = await manager.add(user, "agent", user_turns(f"Person{i} works at Acme{i}"),
                                       infer=False)
            mine.append(row.id)
        print("ready" if i == 0 else f"write {i}", flush=True)


def main():
    es_url, uri, user, password, collection, history, owner, writes = sys.argv[1:9]
    manager = MemoryManager(config=config_of(es_url, (uri, (user, password)), collection, history),
                            maintenance_settings=MemoryMaintenanceSettings(
                                retention_enabled=False, dedupe_enabled=False))
    asyncio.run(burst(manager, owner, int(writes)))


if __name__ == "__main__":
    main()
