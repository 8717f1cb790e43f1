"""vorn_memory quickstart: add, search, list, update and delete memories through MemoryManager with
the memory engine running in-process.

Runs offline: the memories are stored in Elasticsearch (scripts/demo starts a local 8.19 node and
sets ELASTICSEARCH_HOST / ELASTICSEARCH_PORT), the engine's language model is a small scripted
invoker that turns every sentence of a conversation into one memory, and embeddings are hashed
bags of words. Swap the two invokers for real ones (for instance vorn_inference's OpenAI invokers)
to run against a real model.
"""

from __future__ import annotations

import asyncio
import os
import re
import sys
import uuid
from pathlib import Path
from typing import Any

os.environ["MEM0_TELEMETRY"] = "False"  # the engine never reports usage from here
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from doubles.em import HashingEMInvoker  # noqa: E402
from doubles.lm import LMCall, ScriptedLMInvoker  # noqa: E402
from vorn_core import Chunk  # noqa: E402
from vorn_inference.schema.message import Message, MessageRole  # noqa: E402
from vorn_memory import MemoryManager  # noqa: E402
from vorn_memory.enums import MemoryScope  # noqa: E402

DIMENSIONS = 64


def extract_memories(call: LMCall) -> dict[str, Any]:
    """The scripted model: one memory per sentence of the conversation's new messages."""
    prompt = call.messages[-1].text
    new_messages = prompt.split("## New Messages", 1)[-1].split("##", 1)[0]
    memories = []
    for line in new_messages.strip().splitlines():
        role, _, text = line.partition(": ")
        for sentence in re.split(r"(?<=[.!?])\s+", text.strip()):
            if sentence:
                memories.append({"text": sentence, "attributed_to": role})
    return {"memory": memories}


def configuration() -> dict[str, Any]:
    return {
        "memory_store": {
            "provider": "elasticsearch",
            "config": {
                "host": os.environ.get("ELASTICSEARCH_HOST", "http://127.0.0.1"),
                "port": int(os.environ.get("ELASTICSEARCH_PORT", "9200")),
                "user": os.environ.get("ELASTICSEARCH_USER", "elastic"),
                "password": os.environ.get("ELASTICSEARCH_PASSWORD", "changeme"),
                "collection_name": f"quickstart-{uuid.uuid4().hex[:8]}",
                "embedding_model_dims": DIMENSIONS,
            },
        },
        "embedding": {
            "provider": "vorn_inference",
            "config": {"em_invoker": HashingEMInvoker(dimensions=DIMENSIONS),
                       "embedding_dims": DIMENSIONS},
        },
        "llm": {
            "provider": "vorn_inference",
            "config": {"lm_invoker": ScriptedLMInvoker(default=extract_memories)},
        },
    }


def show(title: str, chunks: list[Chunk]) -> None:
    print(f"\n{title}")
    for chunk in chunks:
        scope = chunk.metadata.get("role", "")
        score = f" score={chunk.score:.2f}" if chunk.score is not None else ""
        print(f"  - [{scope or chunk.metadata.get('event')}] {chunk.content!s}{score}")
    if not chunks:
        print("  (none)")


async def main() -> None:
    manager = MemoryManager(config=configuration(), instruction="Remember facts about the user.")
    user, agent = "alice", "travel-agent"
    both = {MemoryScope.USER, MemoryScope.ASSISTANT}

    added = await manager.add(
        user_id=user, agent_id=agent, scopes=both,
        messages=[
            Message(role=MessageRole.USER, contents=["I live in Lisbon. I am vegetarian."]),
            Message(role=MessageRole.ASSISTANT, contents=["I booked you a table at a vegetarian place."]),
        ],
    )
    show("added", added)

    # Scores are cosine similarities; the default threshold (0.3) keeps only the related memory.
    found = await manager.search(query="which city do I live in", user_id=user, agent_id=agent)
    show("search 'which city do I live in' (user memories)", found)

    listed = await manager.list_memories(user_id=user, agent_id=agent, scopes=both)
    show("all memories of both scopes", listed)

    diet = next(c for c in listed if "vegetarian" in c.content and c.metadata["role"] == "user")
    updated = await manager.update(memory_id=diet.id, new_content="I am vegan.",
                                   user_id=user, agent_id=agent, is_important=True)
    show("updated (now marked important)", [updated] if updated else [])

    listed = await manager.list_memories(user_id=user, agent_id=agent, scopes=both)
    show("listed again: important memories first", listed)

    deleted = await manager.delete(user_id=user, agent_id=agent)
    show("deleted", deleted)
    remaining = await manager.list_memories(user_id=user, agent_id=agent, scopes=both)
    show("remaining", remaining)
    await manager.aclose()
    if not (added and [c.content for c in found] == ["I live in Lisbon."] and updated and len(deleted) == len(listed) and not remaining):
        raise SystemExit("quickstart: an operation did not give the expected result")
    print("\nquickstart: done")


if __name__ == "__main__":
    asyncio.run(main())
