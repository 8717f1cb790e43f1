"""Typed use of the public surface: checked with mypy --strict against the installed stubs."""

from __future__ import annotations

import datetime

from vorn_core import Chunk
from vorn_inference import Message, MessageRole
from vorn_memory import MemoryManager, MemoryManagerConfig
from vorn_memory.builder import MemoryManagerConfigBuilder, Neo4jGraphStoreConfig, build_from_env
from vorn_memory.clients.memory_client import BaseMemoryClient
from vorn_memory.enums import MemoryScope
from vorn_memory.guardrails import MemoryInputGuardrail, allow_memory_add
from vorn_memory.memory_maintenance import MemoryMaintenanceJob, MemoryMaintenanceSettings
from vorn_memory.memory_maintenance.store.factory import (
    build_memory_maintenance_store_scanner_from_manager_config,
)


def configuration(lm_invoker: object, em_invoker: object) -> MemoryManagerConfig:
    builder: MemoryManagerConfigBuilder = MemoryManagerConfig.builder()
    builder.memory_store.elasticsearch(
        host="http://127.0.0.1", port=9200, collection_name="memories", embedding_model_dims=64
    )
    builder.embedding.register(em_invoker, embedding_dims=64)
    builder.llm.register(lm_invoker)
    builder.guardrail.phrase_matcher(banned_phrases=["secret code"])
    builder.knowledge_graph.text_to_graph.register(lm_invoker, allowed_nodes=["Person"])
    builder.knowledge_graph.graph_data_store.neo4j(uri="bolt://127.0.0.1:7687", user="neo4j",
                                                   password="secret")
    return builder.conversation_store_path("history.db").build()


async def remember(manager: MemoryManager) -> Chunk | None:
    added: list[Chunk] = await manager.add(
        "alice", "agent", [Message(role=MessageRole.USER, contents=["I live in Lisbon."])],
        scopes={MemoryScope.USER, MemoryScope.ASSISTANT}, metadata={"topic": "home"},
    )
    found = await manager.search(query="where", user_id="alice", top_k=3, include_important=True)
    listed = await manager.list_memories(user_id="alice", keywords=["Lisbon"], page_size=10)
    await manager.delete_by_user_query("old", user_id="alice", threshold=0.5)
    await manager.delete(memory_ids=[c.id for c in added])
    updated = await manager.update(found[0].id if found else listed[0].id, new_content="Porto")
    await manager.aclose()
    return updated


async def guarded(guardrail: MemoryInputGuardrail | None) -> bool:
    phrases: tuple[str, ...] = guardrail.effective_phrases if guardrail else ()
    return bool(phrases) and await allow_memory_add(
        guardrail=guardrail, user_id="alice", agent_id="agent", messages=None
    )


async def maintain(config: MemoryManagerConfig) -> bool:
    settings = MemoryMaintenanceSettings.from_env({"MEMORY_RETENTION_ENABLED": "true"})
    due: bool = settings.should_run_at(datetime.datetime.now(datetime.UTC))
    scanner = build_memory_maintenance_store_scanner_from_manager_config(config)
    client: BaseMemoryClient = build_from_env(config=config)
    if scanner is None:
        return due
    result = await MemoryMaintenanceJob(memory_client=client, scanner=scanner).run(
        retention_days=settings.retention_days, retention_enabled=True
    )
    return due and not result.has_failures


def manager(config: MemoryManagerConfig, settings: MemoryMaintenanceSettings) -> MemoryManager:
    graph = Neo4jGraphStoreConfig(uri="bolt://127.0.0.1:7687", user="neo4j", password="secret")
    del graph
    return MemoryManager(config=config, maintenance_settings=settings)
