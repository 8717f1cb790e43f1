"""A process that writes one memory whole, then one more write that it kills itself in at a named
step: an update right after its memory is written and before its graph step, or an add right
after its store write, before it answers (its graph step's record may or may not be written).

Run as: python stateful_step_kill_child.py ES_URL NEO4J_URI NEO4J_USER NEO4J_PASSWORD COLLECTION
HISTORY USER STEP (STEP: "update" or "add"). It prints the id of each memory it wrote, one line
each, before it dies."""

from __future__ import annotations

import asyncio
import os
import signal
import sys

from graph_kill_child import config_of
from integration_support import user_turns
from vorn_memory import MemoryManager
from vorn_memory.memory_maintenance.settings import MemoryMaintenanceSettings

AGENT = "agent"


def die_after(client, name):
    """The client's `name` call, the process killed as soon as it returns."""
    original = getattr(client, name)

    async def then_die(*args, **kwargs):
        row = await original(*args, **kwargs)
        for memory_id in [getattr(r, "id", None) for r in (row if isinstance(row, list) else [row])]:
            print(memory_id, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

    setattr(client, name, then_die)


async def write(manager, user, step):
    (first,) = await manager.add(user, AGENT, user_turns("Pia works at Acme"), infer=False)
    print(first.id, flush=True)
    memory_client = manager._knowledge_orchestrator._memory_client
    die_after(memory_client, step)
    if step == "update":
        await manager.update(first.id, new_content="Pia works at Globex", user_id=user,
                             agent_id=AGENT)
    else:
        await manager.add(user, AGENT, user_turns("Lars works at Initech"), infer=False)
    raise AssertionError(f"the {step} ended without its step")


def main():
    es_url, uri, user, password, collection, history, owner, step = sys.argv[1:9]
    manager = MemoryManager(config=config_of(es_url, (uri, (user, password)), collection, history),
                            maintenance_settings=MemoryMaintenanceSettings(
                                retention_enabled=False, dedupe_enabled=False))
    asyncio.run(write(manager, owner, step))


if __name__ == "__main__":
    main()
